import { afterEach, describe, expect, it, vi } from 'vitest';
import { createBridgeClient } from '../src/bridge';
import { FakeKorvanta } from './fake-bridge';

afterEach(() => {
  delete window.__KORVANTA__;
});

describe('bridge client', () => {
  it('listens through the shell event plugin and gets payloads the native side runs', async () => {
    const fake = new FakeKorvanta();
    window.__KORVANTA__ = fake;
    const handler = vi.fn();
    const unlisten = await createBridgeClient().listen('tun-active', handler);
    const listen = fake.calls[0];
    expect(listen).toEqual({
      cmd: 'plugin:event|listen',
      args: { event: 'tun-active', target: { kind: 'Any' }, handler: expect.any(Number) },
    });
    window.__KORVANTA__.run(listen.args.handler as number, { active: true, mode: 'tun' });
    expect(handler).toHaveBeenCalledWith({ active: true, mode: 'tun' });

    await unlisten();
    expect(fake.calls.at(-1)).toEqual({ cmd: 'plugin:event|unlisten', args: { event: 'tun-active', eventId: 2 } });
  });

  it('sends an empty object when a command has no arguments', async () => {
    const fake = new FakeKorvanta().reply('get_current_status', () => 'ok');
    await expect(createBridgeClient(() => fake).invoke('get_current_status')).resolves.toBe('ok');
    expect(fake.calls).toEqual([{ cmd: 'get_current_status', args: {} }]);
  });

  it.each<[string, () => FakeKorvanta | undefined]>([
    ['no bridge', () => undefined],
    [
      'a bridge that throws',
      () => {
        const fake = new FakeKorvanta();
        fake.invoke = () => {
          throw new Error('posted to a closed handler');
        };
        return fake;
      },
    ],
  ])('rejects instead of throwing with %s', async (_name, host) => {
    const client = createBridgeClient(host);
    await expect(client.invoke('connect')).rejects.toBeInstanceOf(Error);
    await expect(client.listen('tun-active', () => undefined)).rejects.toBeInstanceOf(Error);
  });
});
