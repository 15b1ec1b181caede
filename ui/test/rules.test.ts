import { describe, expect, it } from 'vitest';
import { initialConnectionState, type PageConnectionState } from '../src/state/connection';
import { formatUptime } from '../src/state/format';
import { canSubmitLink, linkFormError } from '../src/state/link';
import { rejectionText } from '../src/state/payload';
import { statusLine } from '../src/state/status-line';
import { visibleToasts } from '../src/state/toasts';

describe('formatUptime', () => {
  it.each([
    [0, '00:00'],
    [59, '00:59'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [360000, '100:00:00'],
  ])('%i seconds read %s', (secs, text) => {
    expect(formatUptime(secs)).toBe(text);
  });
});

describe('link submit rules', () => {
  it.each([
    ['https://panel.example/sub/abc', null],
    ['HTTPS://panel.example/sub/abc', 'URL должен начинаться с https://'],
    ['Https://panel.example/sub/abc', 'URL должен начинаться с https://'],
    ['http://panel.example/sub/abc', 'URL должен начинаться с https://'],
    [' https://panel.example/sub/abc', 'URL должен начинаться с https://'],
  ])('%j gives %j', (text, error) => {
    expect(linkFormError(text)).toBe(error);
  });

  it.each([
    ['', false, false],
    ['   ', false, false],
    ['\t\n', false, false],
    ['x', false, true],
    ['https://panel.example', true, false],
  ])('%j while saving=%s can be submitted: %s', (text, saving, allowed) => {
    expect(canSubmitLink(text, saving)).toBe(allowed);
  });
});

describe('rejectionText', () => {
  it.each<[string, unknown, string]>([
    ['a text', 'Нет сети', 'Нет сети'],
    ['an error', new Error('boom'), 'boom'],
    ['an object with a message', { message: 'from object' }, 'from object'],
    ['an object without one', { code: 3 }, '[object Object]'],
    ['a number', 42, '42'],
    ['null', null, 'null'],
    ['an object that cannot be turned into text', Object.create(null), '[object Object]'],
  ])('of %s', (_name, reason, text) => {
    expect(rejectionText(reason)).toBe(text);
  });
});

describe('status line', () => {
  it.each<[Partial<PageConnectionState>, string, string]>([
    [{ status: 'connected', connectivityChecking: true }, 'Проверка туннеля...', 'accent'],
    [{ status: 'disconnected', connectivityChecking: true }, 'Не подключено', 'muted'],
    [{ status: 'connecting' }, 'Подключение...', 'accent'],
    [{ status: 'connected' }, 'Подключено', 'success'],
    [{ status: 'error' }, 'Ошибка подключения', 'error'],
  ])('%j reads %s', (change, text, tone) => {
    expect(statusLine({ ...initialConnectionState, ...change })).toEqual({ text, tone });
  });
});

describe('visible toasts', () => {
  const all: PageConnectionState = {
    ...initialConnectionState,
    status: 'connected',
    connectivityWarning: 'w',
    tunFallbackReason: 'f',
    emergencyMessage: 'e',
    error: 'x',
  };
  const shown = (s: PageConnectionState, main = true) => visibleToasts(s, main).map((t) => [t.kind, t.variant, t.message]);

  it.each<[string, Partial<PageConnectionState>, boolean, string[][]]>([
    [
      'all four in page order',
      {},
      true,
      [
        ['connectivity', 'warning', 'w'],
        ['tun-fallback', 'warning', 'f'],
        ['emergency', 'warning', 'e'],
        ['error', 'error', 'x'],
      ],
    ],
    ['no error toast without an error', { error: null }, true, [['connectivity', 'warning', 'w'], ['tun-fallback', 'warning', 'f'], ['emergency', 'warning', 'e']]],
    ['an empty error text shows no error toast', { error: '' }, true, [['connectivity', 'warning', 'w'], ['tun-fallback', 'warning', 'f'], ['emergency', 'warning', 'e']]],
    ['only the emergency and error toasts when not connected', { status: 'error' }, true, [['emergency', 'warning', 'e'], ['error', 'error', 'x']]],
    ['none off the main view', {}, false, []],
  ])('%s', (_name, change, main, expected) => {
    expect(shown({ ...all, ...change }, main)).toEqual(expected);
  });
});
