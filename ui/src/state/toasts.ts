import type { PageConnectionState } from './connection';

export type ToastKind = 'connectivity' | 'tun-fallback' | 'emergency' | 'error';

export interface Toast {
  kind: ToastKind;
  variant: 'warning' | 'error';
  message: string;
}

/** Milliseconds a toast stays up; 0 keeps it until it is closed. */
export const TOAST_LIFETIMES: Readonly<Record<ToastKind, number>> = {
  connectivity: 0,
  'tun-fallback': 8000,
  emergency: 8000,
  error: 5000,
};

const isSet = (text: string | null): text is string => text !== null && text !== '';

/**
 * The toasts whose condition holds, in the page's order: a later one lies over an earlier one,
 * and the style sheet places each by its kind and by the toasts that follow it.
 */
export function visibleToasts(s: Readonly<PageConnectionState>, mainShown: boolean): Toast[] {
  if (!mainShown) return [];
  const connected = s.status === 'connected';
  const toasts: Toast[] = [];
  if (connected && isSet(s.connectivityWarning)) {
    toasts.push({ kind: 'connectivity', variant: 'warning', message: s.connectivityWarning });
  }
  if (connected && isSet(s.tunFallbackReason)) {
    toasts.push({ kind: 'tun-fallback', variant: 'warning', message: s.tunFallbackReason });
  }
  if (isSet(s.emergencyMessage)) toasts.push({ kind: 'emergency', variant: 'warning', message: s.emergencyMessage });
  if (isSet(s.error)) toasts.push({ kind: 'error', variant: 'error', message: s.error });
  return toasts;
}

/**
 * One timer per toast, started when the toast comes up and dropped when it goes; a toast that
 * stays up (its text may change) keeps the timer it has.
 */
export class ToastTimers {
  private readonly timers = new Map<ToastKind, ReturnType<typeof setTimeout>>();

  constructor(private readonly onExpire: (kind: ToastKind) => void) {}

  sync(toasts: readonly Toast[]): void {
    const up = new Set(toasts.map((t) => t.kind));
    for (const [kind, timer] of this.timers) {
      if (up.has(kind)) continue;
      clearTimeout(timer);
      this.timers.delete(kind);
    }
    for (const kind of up) {
      const lifetime = TOAST_LIFETIMES[kind];
      if (lifetime <= 0 || this.timers.has(kind)) continue;
      this.timers.set(
        kind,
        setTimeout(() => {
          this.timers.delete(kind);
          this.onExpire(kind);
        }, lifetime),
      );
    }
  }

  clear(): void {
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
  }
}
