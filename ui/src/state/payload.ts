// Readers for values that come over the bridge: anything may arrive, so every field is checked.

export type Fields = Record<string, unknown>;

export function asFields(value: unknown): Fields | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Fields) : null;
}

export function textOrNull(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

export function nonEmptyText(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

export function wholeSeconds(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
}

/** How a live connection routes: the tunnel, or the desktop's proxy setting only. */
export type ProxyMode = 'tun' | 'system-proxy';

/** Any text but "tun" means the tunnel is not up, so it reads as "system-proxy"; an empty one says nothing. */
export function proxyModeOf(text: string): ProxyMode | null {
  if (text === '') return null;
  return text === 'tun' ? 'tun' : 'system-proxy';
}

/** The status record of "connection-status" and of the "get_current_status" reply. */
export interface StatusRecord {
  connected: boolean;
  protocol: string | null;
  server: string | null;
  uptimeSecs: number;
  error: string | null;
  exitIp: string | null;
  proxyMode: ProxyMode | null;
}

/** Null when the value is not a status record at all (not an object, or `connected` not a boolean). */
export function readStatusRecord(value: unknown): StatusRecord | null {
  const f = asFields(value);
  if (!f || typeof f.connected !== 'boolean') return null;
  return {
    connected: f.connected,
    protocol: textOrNull(f.protocol),
    server: textOrNull(f.server),
    uptimeSecs: wholeSeconds(f.uptime_secs),
    error: nonEmptyText(f.error),
    exitIp: textOrNull(f.exit_ip),
    proxyMode: typeof f.proxy_mode === 'string' ? proxyModeOf(f.proxy_mode) : null,
  };
}

/** The text of a rejection: an error's message, else the value as text. */
export function rejectionText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  const message = asFields(reason)?.message;
  if (typeof message === 'string') return message;
  try {
    return String(reason);
  } catch {
    return Object.prototype.toString.call(reason);
  }
}
