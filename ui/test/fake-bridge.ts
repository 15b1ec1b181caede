import type { KorvantaBridge } from '../src/bridge';

type Reply = (args: Record<string, unknown>) => unknown;

export interface Deferred {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

/** A stand-in for the shell's script bridge: records every call and delivers events like the shell. */
export class FakeKorvanta implements KorvantaBridge {
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private readonly callbacks = new Map<number, (payload: unknown) => void>();
  private readonly listeners = new Map<number, { event: string; handler: number }>();
  private readonly replies = new Map<string, Reply>();
  private nextId = 1;

  /** Commands without a reply stay pending for ever. */
  reply(cmd: string, reply: Reply): this {
    this.replies.set(cmd, reply);
    return this;
  }

  /** Lets the test settle the next call of `cmd` itself. */
  hold(cmd: string): Deferred {
    let settle!: Deferred;
    const promise = new Promise<unknown>((resolve, reject) => (settle = { resolve, reject }));
    this.replies.set(cmd, () => promise);
    return settle;
  }

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    if (cmd === 'plugin:event|listen' && !this.replies.has(cmd)) {
      const eventId = this.nextId++;
      this.listeners.set(eventId, { event: args.event as string, handler: args.handler as number });
      return Promise.resolve(eventId);
    }
    if (cmd === 'plugin:event|unlisten') {
      this.listeners.delete(args.eventId as number);
      return Promise.resolve(null);
    }
    const reply = this.replies.get(cmd);
    if (!reply) return new Promise(() => undefined);
    return Promise.resolve().then(() => reply(args));
  }

  callback(fn: (payload: unknown) => void): number {
    const id = this.nextId++;
    this.callbacks.set(id, fn);
    return id;
  }

  run(id: number, payload: unknown): void {
    this.callbacks.get(id)?.(payload);
  }

  /** Delivers an event to every live subscription of that name, as the native side would. */
  emit(event: string, payload: unknown): void {
    for (const l of this.listeners.values()) if (l.event === event) this.run(l.handler, payload);
  }

  listening(): string[] {
    return [...this.listeners.values()].map((l) => l.event);
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}

export async function flush(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}
