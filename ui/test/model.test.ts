import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBridgeClient } from '../src/bridge';
import { initialConnectionState, PAGE_EVENTS } from '../src/state/connection';
import { PageModel } from '../src/state/model';
import { FakeKorvanta, flush } from './fake-bridge';

const LINK = 'https://panel.example/sub/abc';

const connected = (fields: Record<string, unknown> = {}) => ({
  connected: true,
  protocol: 'VLESS',
  server: 'a.example',
  uptime_secs: 0,
  error: null,
  exit_ip: '198.51.100.1',
  proxy_mode: 'tun',
  ...fields,
});
const failed = (error: string) => ({ ...connected(), connected: false, error, exit_ip: null, proxy_mode: null });
const disconnected = () => ({ ...failed(''), error: null });

function setUp(configure: (fake: FakeKorvanta) => void = (f) => f.reply('get_subscription_url', () => LINK)) {
  const fake = new FakeKorvanta();
  configure(fake);
  const warn = vi.fn();
  const model = new PageModel(createBridgeClient(() => fake), { warn });
  const stop = model.start();
  return { fake, model, stop, warn };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-01-01T00:00:00Z'));
});

afterEach(() => {
  vi.useRealTimers();
});

describe('start-up', () => {
  it('asks for the link, subscribes to the seven events in order, then asks for the status', () => {
    const { fake } = setUp();
    expect(fake.commands()).toEqual(['get_subscription_url', ...PAGE_EVENTS.map(() => 'plugin:event|listen'), 'get_current_status']);
    expect(fake.calls.filter((c) => c.cmd === 'plugin:event|listen').map((c) => c.args.event)).toEqual([...PAGE_EVENTS]);
    expect(fake.calls[1].args).toMatchObject({ target: { kind: 'Any' }, handler: expect.any(Number) });
  });

  it.each<[string, (f: FakeKorvanta) => void, string | null, string]>([
    ['a link', (f) => f.reply('get_subscription_url', () => LINK), LINK, 'main'],
    ['an empty text', (f) => f.reply('get_subscription_url', () => ''), null, 'subscription'],
    ['null', (f) => f.reply('get_subscription_url', () => null), null, 'subscription'],
    ['a number', (f) => f.reply('get_subscription_url', () => 7), null, 'subscription'],
    ['a rejection', (f) => f.reply('get_subscription_url', () => Promise.reject('no store')), null, 'subscription'],
  ])('a link reply of %s', async (_name, configure, url, view) => {
    const { model } = setUp(configure);
    expect(model.snapshot.view).toBe('loading');
    await flush();
    expect(model.snapshot.subscription).toEqual({ url, loading: false });
    expect(model.snapshot.view).toBe(view);
  });

  it('warns once when the status cannot be had and keeps the initial record', async () => {
    const { model, warn } = setUp((f) => f.reply('get_current_status', () => Promise.reject('dispatcher down')));
    await flush();
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith('get_current_status failed:', 'dispatcher down');
    expect(model.snapshot.connection).toEqual(initialConnectionState);
  });

  it('lets an event that came first win over the status reply', async () => {
    const { fake, model } = setUp();
    const reply = fake.hold('get_current_status');
    await flush();
    fake.emit('tun-active', { active: true, mode: 'system-proxy' });
    reply.resolve(connected({ uptime_secs: 50 }));
    await flush();
    expect(model.snapshot.connection).toEqual({ ...initialConnectionState, proxyMode: 'system-proxy' });
  });

  it('shows a live connection from the status reply', async () => {
    const { model } = setUp((f) => f.reply('get_subscription_url', () => LINK).reply('get_current_status', () => connected({ uptime_secs: 65, exit_ip: null })));
    await flush();
    expect(model.snapshot.connection).toMatchObject({ status: 'connected', uptimeSecs: 65, exitIp: null, connectivityChecking: true, proxyMode: 'tun' });
  });
});

describe('teardown', () => {
  it('unsubscribes from all seven events with the ids the shell gave', async () => {
    const { fake, stop } = setUp();
    await flush();
    expect(fake.listening()).toHaveLength(7);
    stop();
    await flush();
    const unlistened = fake.calls.filter((c) => c.cmd === 'plugin:event|unlisten').map((c) => c.args.event);
    expect(unlistened).toEqual([...PAGE_EVENTS]);
    expect(fake.listening()).toEqual([]);
  });

  it('unsubscribes even when the shell registers the event only after the teardown', async () => {
    const { fake, stop } = setUp((f) => f.reply('plugin:event|listen', () => 99));
    stop();
    await flush();
    expect(fake.calls.filter((c) => c.cmd === 'plugin:event|unlisten')).toHaveLength(7);
    expect(fake.calls.find((c) => c.cmd === 'plugin:event|unlisten')?.args).toEqual({ event: 'connection-status', eventId: 99 });
  });

  it('drops a status reply and events that arrive after the teardown', async () => {
    const { fake, model, stop, warn } = setUp();
    const reply = fake.hold('get_current_status');
    await flush();
    const before = model.snapshot;
    fake.emit('connection-status', connected());
    const afterEvent = model.snapshot;
    stop();
    fake.emit('connection-status', failed('late'));
    reply.resolve(connected());
    await flush();
    expect(afterEvent).not.toBe(before);
    expect(model.snapshot).toBe(afterEvent);
    expect(warn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(5000);
    expect(model.snapshot).toBe(afterEvent);
  });

  it('does not throw when a listen is refused', async () => {
    const { model, warn, stop } = setUp((f) => f.reply('get_subscription_url', () => LINK).reply('plugin:event|listen', () => Promise.reject({ code: 1 })));
    await flush();
    expect(warn).toHaveBeenCalledTimes(7);
    expect(model.snapshot.view).toBe('main');
    stop();
    await flush();
  });
});

describe('commands', () => {
  it.each<[string, unknown, string]>([
    ['a text', 'Нет доступных транспортов', 'Нет доступных транспортов'],
    ['an object', { code: 7 }, '[object Object]'],
    ['an error', new Error('spawn failed'), 'spawn failed'],
  ])('a connect rejected with %s shows the error state', async (_name, reason, text) => {
    const { fake, model } = setUp((f) => f.reply('get_subscription_url', () => LINK).reply('connect', () => Promise.reject(reason)));
    await flush();
    model.connect();
    expect(model.snapshot.connection.status).toBe('connecting');
    await flush();
    expect(model.snapshot.connection).toMatchObject({ status: 'error', error: text });
    expect(fake.calls.find((c) => c.cmd === 'connect')?.args).toEqual({});
  });

  it('ignores the connect reply, so an earlier status event stands', async () => {
    const { fake, model } = setUp();
    const reply = fake.hold('connect');
    await flush();
    model.connect();
    fake.emit('connection-status', connected({ uptime_secs: 1 }));
    reply.resolve('ok');
    await flush();
    expect(model.snapshot.connection.status).toBe('connected');
  });

  it('keeps the status when disconnect is rejected, and dismissing the error disconnects', async () => {
    const { fake, model } = setUp((f) => f.reply('get_subscription_url', () => LINK).reply('disconnect', () => Promise.reject('busy')));
    await flush();
    fake.emit('connection-status', connected());
    model.disconnect();
    await flush();
    expect(model.snapshot.connection).toMatchObject({ status: 'connected', error: 'busy' });
    expect(model.snapshot.toasts.map((t) => t.kind)).toEqual(['error']);
    model.closeToast('error');
    expect(model.snapshot.connection).toMatchObject({ status: 'disconnected', error: null });
  });

  it('stores the trimmed link, closes the settings and starts no connection', async () => {
    const { fake, model } = setUp((f) => f.reply('get_subscription_url', () => LINK));
    const reply = fake.hold('set_subscription_url');
    await flush();
    model.openSettings();
    expect(model.snapshot.view).toBe('subscription');
    model.submitLink('https://panel.example/sub/new  ');
    expect(model.snapshot.linkSave).toEqual({ saving: true, error: null });
    model.submitLink('https://panel.example/sub/other');
    reply.resolve(null);
    await flush();
    expect(fake.calls.filter((c) => c.cmd === 'set_subscription_url').map((c) => c.args)).toEqual([{ url: 'https://panel.example/sub/new' }]);
    expect(model.snapshot).toMatchObject({
      subscription: { url: 'https://panel.example/sub/new', loading: false },
      settingsOpen: false,
      linkSave: { saving: false, error: null },
      view: 'main',
    });
    expect(fake.commands()).not.toContain('connect');
  });

  it.each<[string, string, string]>([
    ['a wrong scheme without asking the store', 'http://panel.example/sub/x', 'URL должен начинаться с https://'],
    ['the store refusal', 'https://bad.example', 'Недопустимая ссылка'],
  ])('shows %s under the field and changes nothing else', async (_name, text, error) => {
    const { model } = setUp((f) => f.reply('get_subscription_url', () => LINK).reply('set_subscription_url', () => Promise.reject('Недопустимая ссылка')));
    await flush();
    model.openSettings();
    const before = model.snapshot;
    model.submitLink(text);
    await flush();
    expect(model.snapshot).toEqual({ ...before, linkSave: { saving: false, error } });
    model.editLink();
    expect(model.snapshot.linkSave).toEqual({ saving: false, error: null });
  });

  it('opens the settings again without a refusal that came after they were left', async () => {
    const { fake, model } = setUp((f) => f.reply('get_subscription_url', () => LINK));
    const reply = fake.hold('set_subscription_url');
    await flush();
    model.openSettings();
    model.submitLink('https://bad.example');
    model.closeSettings();
    model.openSettings();
    expect(model.snapshot.linkSave).toEqual({ saving: true, error: null });
    model.closeSettings();
    reply.reject('Недопустимая ссылка');
    await flush();
    model.openSettings();
    expect(model.snapshot.linkSave).toEqual({ saving: false, error: null });
  });
});

describe('uptime', () => {
  it('counts from the reported uptime and keeps the start across a second connected event', async () => {
    const { fake, model } = setUp();
    await flush();
    fake.emit('connection-status', connected({ uptime_secs: 100 }));
    vi.advanceTimersByTime(1000);
    expect(model.snapshot.connection.uptimeSecs).toBe(101);
    fake.emit('connection-status', connected({ uptime_secs: 5 }));
    expect(model.snapshot.connection.uptimeSecs).toBe(5);
    vi.advanceTimersByTime(1000);
    expect(model.snapshot.connection.uptimeSecs).toBe(102);
  });

  it('starts again from the new uptime after the connection left "connected"', async () => {
    const { fake, model } = setUp();
    await flush();
    fake.emit('connection-status', connected({ uptime_secs: 100 }));
    vi.advanceTimersByTime(3000);
    fake.emit('connection-status', failed('lost'));
    vi.advanceTimersByTime(3000);
    expect(model.snapshot.connection.uptimeSecs).toBe(0);
    fake.emit('connection-status', connected({ uptime_secs: 7 }));
    vi.advanceTimersByTime(2000);
    expect(model.snapshot.connection.uptimeSecs).toBe(9);
  });

  it('runs no interval while not connected', async () => {
    const { model } = setUp();
    await flush();
    expect(vi.getTimerCount()).toBe(0);
    expect(model.snapshot.connection.uptimeSecs).toBe(0);
  });
});

describe('toast lifetimes', () => {
  const kinds = (model: PageModel) => model.snapshot.toasts.map((t) => t.kind);

  it('keeps the first timer of the error toast when its text changes', async () => {
    const { fake, model } = setUp();
    await flush();
    fake.emit('connection-status', failed('first'));
    vi.advanceTimersByTime(4000);
    fake.emit('connection-status', failed('second'));
    expect(model.snapshot.toasts[0].message).toBe('second');
    vi.advanceTimersByTime(999);
    expect(kinds(model)).toEqual(['error']);
    vi.advanceTimersByTime(1);
    expect(kinds(model)).toEqual([]);
    expect(model.snapshot.connection).toMatchObject({ status: 'disconnected', error: null });
  });

  it('closes two emergency events eight seconds after the first came up', async () => {
    const { fake, model } = setUp();
    await flush();
    fake.emit('emergency-cdn-mode', true);
    vi.advanceTimersByTime(5000);
    fake.emit('emergency-cdn-mode', false);
    vi.advanceTimersByTime(2999);
    expect(model.snapshot.connection.emergencyMessage).toBe('CDN-режим отключён — возврат к обычному подключению');
    vi.advanceTimersByTime(1);
    expect(model.snapshot.connection.emergencyMessage).toBeNull();
  });

  it('keeps the emergency toast and its timer when the error toast after it goes', async () => {
    const { fake, model } = setUp();
    await flush();
    fake.emit('emergency-whitelist-mode', true);
    vi.advanceTimersByTime(1000);
    fake.emit('connection-status', failed('x'));
    expect(kinds(model)).toEqual(['emergency', 'error']);
    vi.advanceTimersByTime(5000);
    expect(kinds(model)).toEqual(['emergency']);
    vi.advanceTimersByTime(1999);
    expect(kinds(model)).toEqual(['emergency']);
    vi.advanceTimersByTime(1);
    expect(kinds(model)).toEqual([]);
  });

  it('keeps a disconnected event from clearing the emergency toast', async () => {
    const { fake, model } = setUp();
    await flush();
    fake.emit('emergency-cdn-mode', true);
    fake.emit('connection-status', disconnected());
    expect(kinds(model)).toEqual(['emergency']);
  });

  it('pauses toasts while the settings show and brings them back with a fresh timer', async () => {
    const { fake, model } = setUp();
    await flush();
    fake.emit('connection-status', failed('x'));
    vi.advanceTimersByTime(3000);
    model.openSettings();
    expect(kinds(model)).toEqual([]);
    vi.advanceTimersByTime(60_000);
    expect(model.snapshot.connection.error).toBe('x');
    model.closeSettings();
    expect(kinds(model)).toEqual(['error']);
    vi.advanceTimersByTime(4999);
    expect(kinds(model)).toEqual(['error']);
    vi.advanceTimersByTime(1);
    expect(kinds(model)).toEqual([]);
  });

  it('keeps the connectivity warning until closed, hides it off "connected" and shows it again', async () => {
    const { fake, model } = setUp();
    await flush();
    fake.emit('connection-status', connected());
    fake.emit('connectivity-warning', { message: 'Нет ответа' });
    vi.advanceTimersByTime(600_000);
    expect(kinds(model)).toEqual(['connectivity']);
    fake.emit('connection-status', failed('x'));
    expect(kinds(model)).toEqual(['error']);
    fake.emit('connection-status', connected());
    expect(model.snapshot.toasts.map((t) => [t.kind, t.message])).toEqual([['connectivity', 'Нет ответа']]);
    model.closeToast('connectivity');
    expect(model.snapshot.connection.connectivityWarning).toBeNull();
  });

  it('closes the TUN fallback toast after eight seconds and drops it off "connected"', async () => {
    const { fake, model } = setUp();
    await flush();
    fake.emit('connection-status', connected());
    fake.emit('tun-fallback', { reason: 'Нет прав' });
    vi.advanceTimersByTime(7999);
    expect(kinds(model)).toEqual(['tun-fallback']);
    vi.advanceTimersByTime(1);
    expect(model.snapshot.connection.tunFallbackReason).toBeNull();
  });

  it('clears an old error toast at once when a new connect starts', async () => {
    const { fake, model } = setUp();
    await flush();
    fake.emit('connection-status', failed('x'));
    model.connect();
    expect(kinds(model)).toEqual([]);
    vi.advanceTimersByTime(5000);
    expect(model.snapshot.connection.status).toBe('connecting');
  });
});
