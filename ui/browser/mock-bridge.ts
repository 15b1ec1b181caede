// Runs inside the page before its own script (serialised by Playwright, so it must stand alone).

export type Replies = Record<string, { value: unknown } | { error: unknown }>;

export interface BridgeMock {
  calls: { cmd: string; args: Record<string, unknown> }[];
  violations: string[];
  mainPaintedAt: number | null;
  emit(event: string, payload: unknown): void;
  /** The RGBA bytes a colour draws on a transparent canvas. */
  pixel(color: string): number[];
}

declare global {
  interface Window {
    __bridgeMock: BridgeMock;
  }
}

export function installBridge(replies: Replies): void {
  const callbacks = new Map<number, (payload: unknown) => void>();
  const listeners = new Map<number, { event: string; handler: number }>();
  let nextId = 1;
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const g = canvas.getContext('2d', { willReadFrequently: true })!;

  const mock: BridgeMock = {
    calls: [],
    violations: [],
    mainPaintedAt: null,
    emit(event, payload) {
      for (const l of listeners.values()) if (l.event === event) window.__KORVANTA__!.run(l.handler, payload);
    },
    pixel(color) {
      g.clearRect(0, 0, 1, 1);
      g.fillStyle = color;
      g.fillRect(0, 0, 1, 1);
      return [...g.getImageData(0, 0, 1, 1).data];
    },
  };
  window.__bridgeMock = mock;

  window.__KORVANTA__ = {
    invoke(cmd, args) {
      mock.calls.push({ cmd, args });
      if (cmd === 'plugin:event|listen') {
        const eventId = nextId++;
        listeners.set(eventId, { event: args.event as string, handler: args.handler as number });
        return Promise.resolve(eventId);
      }
      if (cmd === 'plugin:event|unlisten') {
        listeners.delete(args.eventId as number);
        return Promise.resolve(null);
      }
      const reply = replies[cmd];
      if (!reply) return new Promise(() => undefined);
      return 'error' in reply ? Promise.reject(reply.error) : Promise.resolve(reply.value);
    },
    callback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    run(id, payload) {
      callbacks.get(id)?.(payload);
    },
  };

  document.addEventListener('securitypolicyviolation', (e) => mock.violations.push(`${e.violatedDirective} ${e.blockedURI}`));

  // The main view counts as painted once a frame with it has been produced.
  new MutationObserver((_, observer) => {
    if (!document.querySelector('.main-screen')) return;
    observer.disconnect();
    requestAnimationFrame(() => requestAnimationFrame(() => (mock.mainPaintedAt ??= performance.now())));
  }).observe(document, { childList: true, subtree: true });
}
