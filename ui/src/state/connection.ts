import { EMERGENCY_TEXTS } from '../texts';
import { asFields, proxyModeOf, readStatusRecord, type ProxyMode, type StatusRecord } from './payload';

export type ConnectionStatus = 'disconnected' | 'connecting' | 'connected' | 'error';

export interface PageConnectionState {
  status: ConnectionStatus;
  protocol: string | null;
  server: string | null;
  uptimeSecs: number;
  error: string | null;
  emergencyMessage: string | null;
  exitIp: string | null;
  connectivityWarning: string | null;
  connectivityChecking: boolean;
  tunFallbackReason: string | null;
  proxyMode: ProxyMode | null;
}

export const initialConnectionState: Readonly<PageConnectionState> = Object.freeze({
  status: 'disconnected',
  protocol: null,
  server: null,
  uptimeSecs: 0,
  error: null,
  emergencyMessage: null,
  exitIp: null,
  connectivityWarning: null,
  connectivityChecking: false,
  tunFallbackReason: null,
  proxyMode: null,
});

/** The native events the page listens to, in the order it subscribes. */
export const PAGE_EVENTS = [
  'connection-status',
  'emergency-cdn-mode',
  'emergency-whitelist-mode',
  'connectivity-verified',
  'connectivity-warning',
  'tun-fallback',
  'tun-active',
] as const;

export type PageEvent = (typeof PAGE_EVENTS)[number];

type State = Readonly<PageConnectionState>;

/** Nothing has been learnt yet: a late start-up reply may still fill the record in. */
export function isPristine(s: State): boolean {
  return s.status === 'disconnected' && s.proxyMode === null && s.exitIp === null && s.error === null;
}

export function hydrateFromStatus(s: State, reply: unknown): State {
  if (!isPristine(s)) return s;
  const r = readStatusRecord(reply);
  if (!r) return s;
  if (r.error !== null && !r.connected) return { ...s, status: 'error', error: r.error };
  if (!r.connected) return s;
  return { ...connectedWith(s, r), exitIp: r.exitIp, connectivityChecking: r.exitIp === null, proxyMode: r.proxyMode };
}

function connectedWith(s: State, r: StatusRecord): State {
  return { ...s, status: 'connected', protocol: r.protocol, server: r.server, uptimeSecs: r.uptimeSecs, error: null };
}

function applyConnectionStatus(s: State, payload: unknown): State {
  const r = readStatusRecord(payload);
  if (!r) return s;
  if (r.error !== null) {
    return { ...s, status: 'error', protocol: null, server: null, uptimeSecs: 0, error: r.error, connectivityChecking: false };
  }
  if (r.connected) {
    return { ...connectedWith(s, r), exitIp: r.exitIp !== null ? r.exitIp : s.exitIp, connectivityChecking: !r.exitIp };
  }
  return { ...initialConnectionState, emergencyMessage: s.emergencyMessage };
}

/** The text field `key` of an object payload; undefined when the payload does not carry one. */
function textField(payload: unknown, key: string): string | undefined {
  const value = asFields(payload)?.[key];
  return typeof value === 'string' ? value : undefined;
}

/** Applies one native event; a payload of the wrong shape leaves the record as it is. */
export function applyEvent(s: State, event: PageEvent, payload: unknown): State {
  switch (event) {
    case 'connection-status':
      return applyConnectionStatus(s, payload);
    case 'connectivity-verified': {
      const exitIp = textField(payload, 'exit_ip');
      return exitIp === undefined ? s : { ...s, exitIp, connectivityWarning: null, connectivityChecking: false };
    }
    case 'connectivity-warning': {
      const message = textField(payload, 'message');
      return message === undefined ? s : { ...s, connectivityWarning: message, connectivityChecking: false };
    }
    case 'tun-fallback': {
      const reason = textField(payload, 'reason');
      return reason === undefined ? s : { ...s, tunFallbackReason: reason, proxyMode: 'system-proxy' };
    }
    case 'tun-active': {
      const mode = textField(payload, 'mode');
      return mode === undefined ? s : { ...s, proxyMode: proxyModeOf(mode) };
    }
    case 'emergency-cdn-mode':
    case 'emergency-whitelist-mode': {
      if (typeof payload !== 'boolean') return s;
      const texts = EMERGENCY_TEXTS[event];
      return { ...s, emergencyMessage: payload ? texts.on : texts.off };
    }
  }
}

export function beginConnect(s: State): State {
  return {
    ...s,
    status: 'connecting',
    error: null,
    exitIp: null,
    connectivityWarning: null,
    tunFallbackReason: null,
    proxyMode: null,
    connectivityChecking: false,
  };
}

export function connectRejected(s: State, text: string): State {
  return { ...s, status: 'error', error: text };
}

export function disconnectRejected(s: State, text: string): State {
  return { ...s, error: text };
}

export function dismissError(s: State): State {
  return { ...s, error: null, status: 'disconnected' };
}

export function dismissEmergency(s: State): State {
  return { ...s, emergencyMessage: null };
}

export function dismissConnectivityWarning(s: State): State {
  return { ...s, connectivityWarning: null };
}

export function dismissTunFallback(s: State): State {
  return { ...s, tunFallbackReason: null };
}
