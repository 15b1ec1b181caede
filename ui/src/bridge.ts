// The page's only way to the native side: the script bridge the shell injects at document start.

export interface KorvantaBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  callback(fn: (payload: unknown) => void): number;
  run(id: number, payload: unknown): void;
}

declare global {
  interface Window {
    __KORVANTA__?: KorvantaBridge;
  }
}

export type Unlisten = () => Promise<void>;

export interface BridgeClient {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a native event addressed to any target; resolves once the shell has registered it. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

export function createBridgeClient(host: () => KorvantaBridge | undefined = () => window.__KORVANTA__): BridgeClient {
  const invoke = (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    try {
      const bridge = host();
      if (!bridge) return Promise.reject(new Error('the native bridge is not available'));
      return Promise.resolve(bridge.invoke(cmd, args));
    } catch (e) {
      return Promise.reject(e);
    }
  };

  const listen = async (event: string, handler: (payload: unknown) => void): Promise<Unlisten> => {
    const bridge = host();
    if (!bridge) throw new Error('the native bridge is not available');
    const id = bridge.callback(handler);
    const eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id });
    return async () => {
      await invoke('plugin:event|unlisten', { event, eventId });
    };
  };

  return { invoke, listen };
}
