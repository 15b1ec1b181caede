import { describe, expect, it } from 'vitest';
import {
  applyEvent,
  beginConnect,
  dismissError,
  hydrateFromStatus,
  initialConnectionState,
  type PageConnectionState,
  type PageEvent,
} from '../src/state/connection';
import { EMERGENCY_TEXTS } from '../src/texts';

const busy: PageConnectionState = {
  status: 'connected',
  protocol: 'VLESS',
  server: 'a.example',
  uptimeSecs: 42,
  error: null,
  emergencyMessage: 'old emergency',
  exitIp: '198.51.100.1',
  connectivityWarning: 'slow',
  connectivityChecking: false,
  tunFallbackReason: 'no tun',
  proxyMode: 'tun',
};

const status = (fields: Record<string, unknown>) => ({
  connected: false,
  protocol: null,
  server: null,
  uptime_secs: 0,
  error: null,
  exit_ip: null,
  proxy_mode: null,
  ...fields,
});

describe('events', () => {
  it.each<[string, PageEvent, unknown, Partial<PageConnectionState>]>([
    [
      'connection-status with an error',
      'connection-status',
      status({ error: 'Сервер недоступен' }),
      { status: 'error', protocol: null, server: null, uptimeSecs: 0, error: 'Сервер недоступен', connectivityChecking: false },
    ],
    [
      'connection-status with an error while connected true',
      'connection-status',
      status({ connected: true, protocol: 'Naive', error: 'boom' }),
      { status: 'error', protocol: null, server: null, uptimeSecs: 0, error: 'boom', connectivityChecking: false },
    ],
    [
      'connection-status connected with an exit address',
      'connection-status',
      status({ connected: true, protocol: 'Naive', server: 'b.example', uptime_secs: 7, exit_ip: '203.0.113.9' }),
      { protocol: 'Naive', server: 'b.example', uptimeSecs: 7, exitIp: '203.0.113.9', connectivityChecking: false },
    ],
    [
      'connection-status connected without an exit address keeps the known one',
      'connection-status',
      status({ connected: true, protocol: 'Naive', server: 'b.example', uptime_secs: 3 }),
      { protocol: 'Naive', server: 'b.example', uptimeSecs: 3, connectivityChecking: true },
    ],
    [
      'connection-status connected with an empty exit address',
      'connection-status',
      status({ connected: true, exit_ip: '' }),
      { protocol: null, server: null, uptimeSecs: 0, exitIp: '', connectivityChecking: true },
    ],
    [
      'connection-status disconnected resets all but the emergency text',
      'connection-status',
      status({}),
      { ...initialConnectionState, emergencyMessage: 'old emergency' },
    ],
    [
      'connectivity-verified',
      'connectivity-verified',
      { exit_ip: '192.0.2.4' },
      { exitIp: '192.0.2.4', connectivityWarning: null, connectivityChecking: false },
    ],
    ['connectivity-warning', 'connectivity-warning', { message: 'Нет ответа' }, { connectivityWarning: 'Нет ответа', connectivityChecking: false }],
    ['tun-fallback overrides a tun routing mode', 'tun-fallback', { reason: 'Нет прав' }, { tunFallbackReason: 'Нет прав', proxyMode: 'system-proxy' }],
    ['tun-active sets the mode and ignores active', 'tun-active', { active: false, mode: 'tun' }, { proxyMode: 'tun' }],
    ['tun-active with a mode it does not know reads as the system proxy', 'tun-active', { active: false, mode: 'socks' }, { proxyMode: 'system-proxy' }],
    ['tun-active with an empty mode makes the mode unknown', 'tun-active', { active: false, mode: '' }, { proxyMode: null }],
    ['emergency-cdn-mode on', 'emergency-cdn-mode', true, { emergencyMessage: EMERGENCY_TEXTS['emergency-cdn-mode'].on }],
    ['emergency-cdn-mode off', 'emergency-cdn-mode', false, { emergencyMessage: EMERGENCY_TEXTS['emergency-cdn-mode'].off }],
    ['emergency-whitelist-mode on', 'emergency-whitelist-mode', true, { emergencyMessage: EMERGENCY_TEXTS['emergency-whitelist-mode'].on }],
    ['emergency-whitelist-mode off', 'emergency-whitelist-mode', false, { emergencyMessage: EMERGENCY_TEXTS['emergency-whitelist-mode'].off }],
  ])('%s', (_name, event, payload, change) => {
    expect(applyEvent({ ...busy, connectivityChecking: true }, event, payload)).toEqual({
      ...busy,
      connectivityChecking: true,
      ...change,
    });
  });

  it('uses em dashes with spaces in the emergency texts', () => {
    const texts = Object.values(EMERGENCY_TEXTS).flatMap((t) => [t.on, t.off]);
    expect(texts.every((t) => t.includes(' \u2014 '))).toBe(true);
  });

  it('lets a later tun-active replace the fallback mode', () => {
    const fallback = applyEvent(busy, 'tun-fallback', { reason: 'r' });
    expect(applyEvent(fallback, 'tun-active', { active: true, mode: 'tun' }).proxyMode).toBe('tun');
  });

  it.each<[PageEvent, unknown]>([
    ['connection-status', null],
    ['connection-status', 'connected'],
    ['connection-status', []],
    ['connection-status', {}],
    ['connection-status', { connected: 'true', error: 'x' }],
    ['connectivity-verified', {}],
    ['connectivity-verified', { exit_ip: 5 }],
    ['connectivity-verified', null],
    ['connectivity-warning', { message: null }],
    ['tun-fallback', 7],
    ['tun-active', { active: true }],
    ['emergency-cdn-mode', 'true'],
    ['emergency-whitelist-mode', 1],
    ['emergency-whitelist-mode', undefined],
  ])('leaves the record alone for %s with %j', (event, payload) => {
    expect(applyEvent(busy, event, payload)).toBe(busy);
  });

  it('reads wrongly typed fields of a status record as absent', () => {
    const next = applyEvent(busy, 'connection-status', {
      connected: true,
      protocol: 5,
      server: {},
      uptime_secs: '9',
      error: 0,
      exit_ip: 3,
    });
    expect(next).toEqual({ ...busy, protocol: null, server: null, uptimeSecs: 0, connectivityChecking: true });
  });
});

describe('hydrateFromStatus', () => {
  it.each<[string, unknown, Partial<PageConnectionState>]>([
    [
      'a live connection with a verified exit',
      status({ connected: true, protocol: 'VLESS', server: 'a.example', uptime_secs: 90, exit_ip: '198.51.100.1', proxy_mode: 'tun' }),
      { status: 'connected', protocol: 'VLESS', server: 'a.example', uptimeSecs: 90, exitIp: '198.51.100.1', connectivityChecking: false, proxyMode: 'tun' },
    ],
    [
      'a live connection still being checked',
      status({ connected: true, uptime_secs: 5, proxy_mode: 'system-proxy' }),
      { status: 'connected', uptimeSecs: 5, connectivityChecking: true, proxyMode: 'system-proxy' },
    ],
    ['an error while not connected', status({ error: 'Ошибка' }), { status: 'error', error: 'Ошибка' }],
    ['an error while connected', status({ connected: true, error: 'stale' }), { status: 'connected', error: null, connectivityChecking: true }],
    ['not connected and no error', status({ error: '' }), {}],
    ['a live connection with a mode it does not know', status({ connected: true, proxy_mode: 'TunMode' }), { status: 'connected', connectivityChecking: true, proxyMode: 'system-proxy' }],
    ['not a status record', 'connected', {}],
    ['a record whose connected is no boolean', { connected: 1, error: 'x' }, {}],
  ])('on a pristine record: %s', (_name, reply, change) => {
    expect(hydrateFromStatus(initialConnectionState, reply)).toEqual({ ...initialConnectionState, ...change });
  });

  it.each<[string, Partial<PageConnectionState>]>([
    ['connecting', { status: 'connecting' }],
    ['a routing mode', { proxyMode: 'tun' }],
    ['an exit address', { exitIp: '192.0.2.1' }],
    ['an error', { error: 'x' }],
  ])('ignores a late reply once the record holds %s', (_name, change) => {
    const record = { ...initialConnectionState, ...change };
    expect(hydrateFromStatus(record, status({ connected: true, exit_ip: '203.0.113.1' }))).toBe(record);
  });
});

describe('operations', () => {
  it.each(['disconnected', 'connecting', 'connected', 'error'] as const)('dismissError from %s', (from) => {
    expect(dismissError({ ...busy, status: from, error: 'x' })).toEqual({ ...busy, status: 'disconnected', error: null });
  });

  it('connect clears what the last connection learnt but keeps the details', () => {
    expect(beginConnect({ ...busy, status: 'error', error: 'x', connectivityChecking: true })).toEqual({
      ...busy,
      status: 'connecting',
      error: null,
      exitIp: null,
      connectivityWarning: null,
      tunFallbackReason: null,
      proxyMode: null,
      connectivityChecking: false,
    });
  });
});
