// The built page in Debian's Chromium with a stand-in for the shell's script bridge.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { installBridge, type Replies } from './mock-bridge';

const DIST = resolve(process.env.KORVANTA_UI_DIST ?? '../build/ui/dist');
const SHOTS = resolve(process.env.KORVANTA_UI_SHOTS ?? '../build/ui/screenshots');
const POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'";
const LINK = 'https://panel.example/sub/abc';

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// Like the shell: every path that is not an asset answers the document, under the policy.
function serve(): Promise<Server> {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://page').pathname)).replace(/^\/+/, '');
    let file = join(DIST, path);
    if (!file.startsWith(DIST) || !path || !existsSync(file)) file = join(DIST, 'index.html');
    const type = TYPES[extname(file)] ?? 'application/octet-stream';
    res.writeHead(200, {
      'Content-Type': type,
      ...(type.startsWith('text/html') ? { 'Content-Security-Policy': POLICY } : {}),
    });
    res.end(readFileSync(file));
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

let server: Server;
let base: string;
let context: BrowserContext;
let decoder: Page;
let profile: string;
const pageErrors: string[] = [];

beforeAll(async () => {
  expect(existsSync(join(DIST, 'index.html')), `no built page in ${DIST}`).toBe(true);
  mkdirSync(SHOTS, { recursive: true });
  server = await serve();
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  profile = mkdtempSync(join(tmpdir(), 'korvanta-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim(),
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 420, height: 640 },
    deviceScaleFactor: 1,
    // Chromium's crash reports and GTK's settings cache go under the home folders; these are the
    // profile's, so a run leaves nothing in the user's.
    env: {
      ...(process.env as Record<string, string>),
      HOME: profile,
      XDG_CONFIG_HOME: join(profile, 'config'),
      XDG_CACHE_HOME: join(profile, 'cache'),
    },
  });
});

afterAll(async () => {
  await context?.close();
  server?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

/** With `frozenAt`, the page's wall clock stands still there, so a time it counts shows the same second on a slow machine. */
async function open(replies: Replies, frozenAt?: number): Promise<Page> {
  const page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.addInitScript(installBridge, replies);
  if (frozenAt !== undefined) await page.addInitScript((at) => (Date.now = () => at), frozenAt);
  await page.goto(`${base}/`);
  return page;
}

/** Waits until every animation that ends has ended, so boxes are where they stay. */
async function settled(page: Page): Promise<void> {
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
        .map((a) => a.finished.catch(() => undefined)),
    ),
  );
}

async function shot(page: Page, name: string): Promise<void> {
  await settled(page);
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => window.__bridgeMock.emit(e, p), [event, payload] as const);

interface Look {
  text: string;
  color: number[];
  background: number[];
  border: number[];
  width: number;
  height: number;
  fromBottom: number;
  fontSize: number;
  fontWeight: string;
  animation: string;
}

/** The computed look of the first element matching the selector; colours as drawn pixels. */
async function look(page: Page, selector: string): Promise<Look> {
  await settled(page);
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) throw new Error(`nothing matches ${sel}`);
    const s = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    return {
      text: el.textContent ?? '',
      color: window.__bridgeMock.pixel(s.color),
      background: window.__bridgeMock.pixel(s.backgroundColor),
      border: window.__bridgeMock.pixel(s.borderTopColor),
      // Layout size, not the box a rotation sweeps.
      width: el instanceof HTMLElement ? el.offsetWidth : r.width,
      height: el instanceof HTMLElement ? el.offsetHeight : r.height,
      fromBottom: window.innerHeight - r.bottom,
      fontSize: parseFloat(s.fontSize),
      fontWeight: s.fontWeight,
      animation: s.animationName,
    };
  }, selector);
}

/** The pixel a colour of the theme draws, for comparison with a computed one. */
function colour(page: Page, css: string): Promise<number[]> {
  return page.evaluate((c) => window.__bridgeMock.pixel(c), css);
}

function expectPixel(actual: number[], expected: number[]): void {
  actual.forEach((v, i) => expect(Math.abs(v - expected[i]), `${actual} vs ${expected}`).toBeLessThanOrEqual(2));
}

async function expectColour(page: Page, actual: number[], css: string): Promise<void> {
  expectPixel(actual, await colour(page, css));
}

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The pixels the page shows in a box, as RGBA bytes row by row (decoded in a blank page, which has no policy). */
async function drawn(page: Page, box: Box): Promise<number[]> {
  const png = (await page.screenshot({ clip: box })).toString('base64');
  return decoder.evaluate(async (data) => {
    const img = new Image();
    img.src = `data:image/png;base64,${data}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d')!;
    g.drawImage(img, 0, 0);
    return [...g.getImageData(0, 0, c.width, c.height).data];
  }, png);
}

/** The pixel that colours painted one over the other, the first opaque, give. */
function layered(...colours: string[]): Promise<number[]> {
  return decoder.evaluate((cs) => {
    const g = document.createElement('canvas').getContext('2d')!;
    for (const c of cs) {
      g.fillStyle = c;
      g.fillRect(0, 0, 1, 1);
    }
    return [...g.getImageData(0, 0, 1, 1).data];
  }, colours);
}

/** The toast's own fill where it lies over the bare page: a pixel inside its left padding. */
async function toastFill(page: Page, selector: string): Promise<number[]> {
  const box = (await page.locator(selector).boundingBox())!;
  return drawn(page, { x: Math.round(box.x + 4), y: Math.round(box.y + box.height / 2), width: 1, height: 1 });
}

const largestDifference = (a: number[], b: number[]) => a.reduce((most, v, i) => Math.max(most, Math.abs(v - b[i])), 0);

const rem = (page: Page) => page.evaluate(() => parseFloat(getComputedStyle(document.documentElement).fontSize));

const PAGE = '#0a0a0a';
const ACCENT = '#3b82f6';
const SUCCESS = '#22c55e';
const ERROR = '#ef4444';
const WARNING = '#f59e0b';
const MUTED = '#a1a1aa';
const at = (hex: string, alpha: number) =>
  `rgb(${parseInt(hex.slice(1, 3), 16)} ${parseInt(hex.slice(3, 5), 16)} ${parseInt(hex.slice(5, 7), 16)} / ${alpha})`;

const connected = (fields: Record<string, unknown> = {}) => ({
  connected: true,
  protocol: 'VLESS Reality',
  server: 'de-1.panel.example',
  uptime_secs: 3725,
  error: null,
  exit_ip: null,
  proxy_mode: null,
  ...fields,
});

describe('the page in Chromium', () => {
  // Open only for these cases, so that the measurements below see one page at a time.
  beforeAll(async () => {
    decoder = await context.newPage();
  });
  afterAll(() => decoder.close());

  it('loads under the policy with the host document as built', async () => {
    const html = readFileSync(join(DIST, 'index.html'), 'utf8');
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<script type="module" crossorigin src="\/assets\/index-[\w-]+\.js"><\/script>/);
    expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]+\.css">/);
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)/);
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);

    const page = await open({ get_subscription_url: { value: null } });
    await page.getByText('Вставьте ссылку подписки для подключения к VPN').waitFor();
    expect(await page.title()).toBe('Korvanta VPN');
    expect(await page.evaluate(() => window.__bridgeMock.violations)).toEqual([]);
    expect(await rem(page)).toBeCloseTo(Math.min(Math.max(14, 4.2 + 12), 17), 1);
    await page.close();
  });

  it('shows the loading spinner until the link is known', async () => {
    const page = await open({});
    const spinner = await look(page, '.spinner');
    expect(spinner.width).toBeCloseTo(1.5 * (await rem(page)), 0);
    expect(spinner.animation).toBe('spin');
    await shot(page, '0-loading');
    await page.close();
  });

  it('asks for a link, refuses a wrong scheme and goes to the main view on save', async () => {
    const page = await open({ get_subscription_url: { value: '' }, set_subscription_url: { value: null } });
    const field = page.locator('input[type=url]');
    await field.waitFor();
    expect(await page.evaluate(() => document.activeElement?.tagName)).toBe('INPUT');
    expect(await page.getByText('Назад').count()).toBe(0);
    expect(await page.getByTitle('Вставить из буфера').count()).toBe(1);
    const submit = page.getByRole('button', { name: 'Подключить' });
    expect(await submit.isDisabled()).toBe(true);

    await field.fill('HTTPS://panel.example/sub/abc');
    await submit.click();
    const error = await look(page, '.field-error');
    expect(error.text).toBe('URL должен начинаться с https://');
    await expectColour(page, error.color, ERROR);
    await expectColour(page, (await look(page, '.link-input')).border, ERROR);
    await shot(page, '1-link-error');

    await field.fill('https://panel.example/sub/abc');
    await field.press('Enter');
    await page.getByText('Не подключено').waitFor();
    expect(await page.evaluate(() => window.__bridgeMock.calls.filter((c) => c.cmd === 'set_subscription_url').map((c) => c.args))).toEqual([
      { url: 'https://panel.example/sub/abc' },
    ]);
    await page.close();
  });

  it('walks through disconnected, connecting, checking, connected and error', async () => {
    const page = await open(
      { get_subscription_url: { value: LINK }, get_current_status: { value: connected({ connected: false, uptime_secs: 0 }) } },
      Date.now(),
    );
    const button = page.getByRole('button', { name: 'Connect VPN' });
    await button.waitFor();
    const r = await rem(page);

    // Disconnected.
    const idle = await look(page, '.connect-button');
    const side = Math.min(Math.max(8.5 * r, 0.4 * Math.min(420, 640)), 11 * r);
    expect(idle.width).toBeCloseTo(side, 0);
    expect(idle.height).toBeCloseTo(side, 0);
    expect((await look(page, '.connect-icon')).width).toBeCloseTo(Math.min(0.4 * (side - 4), 4 * r), 0);
    await expectColour(page, idle.border, '#27272a');
    await expectColour(page, idle.background, '#1a1a1a');
    await expectColour(page, idle.color, MUTED);
    const line = await look(page, '.status-line');
    expect(line.text).toBe('Не подключено');
    expect(line.fontWeight).toBe('500');
    await expectColour(page, line.color, MUTED);
    const heading = await look(page, '.main-heading');
    expect([heading.text, heading.fontSize, heading.fontWeight]).toEqual(['Korvanta', expect.closeTo(1.125 * r, 1), '600']);
    expect((await look(page, '.settings-button')).height).toBeGreaterThanOrEqual(2.75 * r - 0.5);
    await expectColour(page, await page.evaluate(() => window.__bridgeMock.pixel(getComputedStyle(document.body).backgroundColor)), '#0a0a0a');
    await shot(page, '2-disconnected');

    // Connecting: the reply to "connect" never comes, so only events move the page on.
    await button.click();
    await page.mouse.move(0, 0);
    await page.getByText('Подключение...').waitFor();
    const busy = await look(page, '.connect-button');
    expect(await page.locator('.connect-button').isDisabled()).toBe(true);
    expect(busy.animation).toBe('pulse-ring');
    expect((await look(page, '.connect-icon')).animation).toBe('spin');
    await expectColour(page, busy.border, ACCENT);
    await expectColour(page, busy.background, at(ACCENT, 0.1));
    await expectColour(page, (await look(page, '.status-line')).color, ACCENT);
    await shot(page, '3-connecting');

    // Connected, exit address still being checked.
    await emit(page, 'connection-status', connected());
    await page.getByText('Проверка туннеля...').waitFor();
    const up = await look(page, '.connect-button');
    await expectColour(page, up.border, SUCCESS);
    await expectColour(page, up.background, at(SUCCESS, 0.1));
    await expectColour(page, (await look(page, '.status-line')).color, ACCENT);
    expect(await page.getByRole('button', { name: 'Disconnect VPN' }).count()).toBe(1);
    expect(await page.locator('.detail-text').allTextContents()).toEqual(['VLESS Reality', 'de-1.panel.example', '1:02:05']);
    expect(await page.locator('.badge').count()).toBe(0);
    await shot(page, '4-connected-checking');

    // Connected, verified, full protection.
    await emit(page, 'connectivity-verified', { exit_ip: '203.0.113.77' });
    await emit(page, 'tun-active', { active: true, mode: 'tun' });
    await page.getByText('Полная защита (TUN)').waitFor();
    const verified = await look(page, '.status-line');
    expect(verified.text).toBe('Подключено');
    await expectColour(page, verified.color, SUCCESS);
    expect(await page.locator('.detail-text').nth(2).textContent()).toBe('203.0.113.77');
    const badge = await look(page, '.badge');
    expect(badge.fontSize).toBeCloseTo(0.75 * r, 1);
    await expectColour(page, badge.color, SUCCESS);
    await expectColour(page, badge.background, at(SUCCESS, 0.1));
    await shot(page, '5-connected-tun');

    // Partial protection after a fallback, with its toast; a long server name is cut.
    await emit(page, 'connection-status', connected({ exit_ip: '203.0.113.77', server: 'a-very-long-server-name.'.repeat(4) + 'example' }));
    await emit(page, 'tun-fallback', { reason: 'Не удалось создать TUN-интерфейс' });
    await page.getByText('Частичная защита').waitFor();
    const partial = await look(page, '.badge');
    await expectColour(page, partial.color, WARNING);
    await expectColour(page, partial.background, at(WARNING, 0.1));
    expect(
      await page.locator('.detail-text').nth(1).evaluate((el) => [el.scrollWidth > el.clientWidth, getComputedStyle(el).textOverflow]),
    ).toEqual([true, 'ellipsis']);
    await settled(page);
    const fallback = await look(page, '[data-toast=tun-fallback]');
    expect(fallback.fromBottom).toBeCloseTo(3 * r, 0);
    await expectColour(page, fallback.color, WARNING);
    await shot(page, '6-connected-fallback');

    // Error with its toast; a long text is cut after two lines.
    const long = 'Все транспорты недоступны: ' + 'сервер не ответил вовремя, '.repeat(6) + 'повторите попытку позже';
    await emit(page, 'connection-status', { ...connected(), connected: false, error: long });
    await page.getByText('Ошибка подключения').waitFor();
    await expectColour(page, (await look(page, '.status-line')).color, ERROR);
    const failed = await look(page, '.connect-button');
    await expectColour(page, failed.border, ERROR);
    await expectColour(page, failed.background, at(ERROR, 0.1));
    await settled(page);
    const toast = await look(page, '[data-toast=error]');
    expect(toast.text).toBe(long);
    const message = await page.locator('[data-toast=error] .toast-message').evaluate((el) => [el.clientHeight, el.scrollHeight]);
    expect(message[0]).toBeCloseTo(2 * 1.375 * 0.75 * r, 0);
    expect(message[1]).toBeGreaterThan(message[0]);
    expect(toast.fromBottom).toBeCloseTo(1.5 * r, 0);
    await expectColour(page, toast.color, ERROR);
    await expectColour(page, toast.border, at(ERROR, 0.3));
    expectPixel(await toastFill(page, '[data-toast=error]'), await layered(PAGE, at(ERROR, 0.1)));
    expect(await page.locator('[data-toast=error]').evaluate((el) => getComputedStyle(el).backdropFilter)).toBe('blur(8px)');
    expect(await page.locator('[data-toast]').count()).toBe(1);
    await shot(page, '7-error-toast');

    await page.locator('[data-toast=error] button').click();
    await page.getByText('Не подключено').waitFor();
    expect(await page.locator('[data-toast]').count()).toBe(0);
    expect(pageErrors).toEqual([]);
    await page.close();
  });

  it('places each toast by its kind and raises the emergency toast to 4rem above the error toast', async () => {
    const page = await open({ get_subscription_url: { value: LINK }, disconnect: { error: 'Отключение не удалось' } });
    await page.getByText('Не подключено').waitFor();
    await emit(page, 'connection-status', connected());
    await emit(page, 'emergency-cdn-mode', true);
    // A refused disconnect raises the error toast while the connection's own toasts may show.
    await page.getByRole('button', { name: 'Disconnect VPN' }).click();
    await page.locator('[data-toast=error]').waitFor();
    await settled(page);
    const r = await rem(page);
    const emergency = await look(page, '[data-toast=emergency]');
    const error = await look(page, '[data-toast=error]');
    expect(emergency.text).toBe('Обнаружена блокировка — переключение на CDN-транспорт');
    expect(emergency.fromBottom).toBeCloseTo(4 * r, 0);
    expect(error.fromBottom).toBeCloseTo(1.5 * r, 0);
    await expectColour(page, emergency.color, WARNING);
    await expectColour(page, emergency.border, at(WARNING, 0.3));
    expectPixel(await toastFill(page, '[data-toast=emergency]'), await layered(PAGE, at(WARNING, 0.1)));
    // Where the two overlap, the later one in the page's order (the error toast) lies on top.
    const onTop = await page.evaluate(() => {
      const lower = document.querySelector('[data-toast=error]')!.getBoundingClientRect();
      const upper = document.querySelector('[data-toast=emergency]')!.getBoundingClientRect();
      if (lower.top >= upper.bottom) return 'no overlap';
      const hit = document.elementFromPoint(window.innerWidth / 2, (lower.top + upper.bottom) / 2);
      return hit?.closest('[data-toast]')?.getAttribute('data-toast');
    });
    expect(onTop).toBe('error');

    await emit(page, 'connectivity-warning', { message: 'Нет ответа от проверки' });
    await emit(page, 'tun-fallback', { reason: 'Не удалось создать TUN-интерфейс' });
    await page.locator('[data-toast=tun-fallback]').waitFor();
    await settled(page);
    const places = await page.evaluate(() =>
      [...document.querySelectorAll('[data-toast]')].map((el) => [el.getAttribute('data-toast'), window.innerHeight - el.getBoundingClientRect().bottom]),
    );
    expect(places).toEqual([
      ['connectivity', expect.closeTo(5 * r, 0)],
      ['tun-fallback', expect.closeTo(3 * r, 0)],
      ['emergency', expect.closeTo(4 * r, 0)],
      ['error', expect.closeTo(1.5 * r, 0)],
    ]);
    await shot(page, '8-toasts-stacked');

    await page.locator('[data-toast=error] button').click();
    await settled(page);
    expect((await look(page, '[data-toast=emergency]')).fromBottom).toBeCloseTo(1.5 * r, 0);
    await page.close();
  });

  it('keeps a toast legible where the blur behind it is not drawn', async () => {
    const page = await open({ get_subscription_url: { value: LINK }, connect: { error: 'command connect is not available in this build' } });
    await page.getByRole('button', { name: 'Connect VPN' }).click();
    await page.locator('[data-toast=error]').waitFor();
    // The page's timers go, so the toast stays up however long it takes to look at it.
    await page.evaluate(() => {
      const last = window.setTimeout(() => undefined);
      for (let id = 1; id <= last; id++) clearTimeout(id);
    });
    await settled(page);
    // As WebKitGTK draws it under software rendering: no blur, though the property is taken.
    await page.addStyleTag({ content: '.toast { -webkit-backdrop-filter: none !important; backdrop-filter: none !important }' });
    const box = (await page.locator('[data-toast=error]').boundingBox())!;
    // Inside the rounded corners, where only the toast's fill and what lies behind it are drawn.
    const inner = { x: Math.round(box.x + 2), y: Math.round(box.y + 12), width: Math.round(box.width - 4), height: Math.round(box.height - 24) };
    const toggle = (selector: string, hidden: boolean) =>
      page.locator(selector).evaluate((el, h) => ((el as HTMLElement).style.visibility = h ? 'hidden' : ''), hidden);
    const withAndWithoutSettings = async () => {
      await toggle('.settings-button', false);
      const shown = await drawn(page, inner);
      await toggle('.settings-button', true);
      const hidden = await drawn(page, inner);
      await toggle('.settings-button', false);
      return largestDifference(shown, hidden);
    };

    await page.locator('[data-toast=error] > *').evaluateAll((els) => els.forEach((el) => ((el as HTMLElement).style.visibility = 'hidden')));
    const through = await withAndWithoutSettings();
    await toggle('[data-toast=error]', true);
    const behind = await withAndWithoutSettings();
    // The settings link lies behind the toast, and at most a fifth of it shows through.
    expect(behind).toBeGreaterThan(100);
    expect(through).toBeLessThanOrEqual(behind / 5);
    await page.close();
  });

  it('opens the settings from the main view and comes back without saving', async () => {
    const page = await open({ get_subscription_url: { value: LINK } });
    await page.getByText('Настройки').click();
    await page.getByText('Назад').waitFor();
    expect(await page.locator('input[type=url]').inputValue()).toBe('');
    await shot(page, '9-settings');
    await page.getByText('Назад').click();
    await page.getByText('Не подключено').waitFor();
    expect(await page.evaluate(() => window.__bridgeMock.calls.some((c) => c.cmd === 'set_subscription_url'))).toBe(false);
    await page.close();
  });

  it('takes malformed events and rejections without an uncaught error', async () => {
    const page = await open({ get_subscription_url: { value: LINK }, connect: { error: { code: 17 } } });
    await page.getByText('Не подключено').waitFor();
    for (const [event, payload] of [
      ['connection-status', null],
      ['connection-status', { connected: 'yes' }],
      ['connectivity-verified', { exit_ip: 5 }],
      ['tun-active', 'tun'],
      ['emergency-cdn-mode', 'on'],
    ] as const) {
      await emit(page, event, payload);
    }
    expect(await page.locator('.status-line').textContent()).toBe('Не подключено');
    expect(await page.locator('[data-toast]').count()).toBe(0);
    await page.getByRole('button', { name: 'Connect VPN' }).click();
    await page.getByText('Ошибка подключения').waitFor();
    expect(await page.locator('[data-toast=error]').textContent()).toBe('[object Object]');
    expect(pageErrors).toEqual([]);
    await page.close();
  });
});

describe('measurements', () => {
  it('prints the time from document load to the first paint of the main view', async () => {
    const runs: { dcl: number; fcp: number; main: number }[] = [];
    for (let i = 0; i < 7; i++) {
      const page = await open({ get_subscription_url: { value: LINK } });
      await page.waitForFunction(() => window.__bridgeMock.mainPaintedAt !== null);
      runs.push(
        await page.evaluate(() => ({
          dcl: (performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming).domContentLoadedEventEnd,
          fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
          main: window.__bridgeMock.mainPaintedAt!,
        })),
      );
      await page.close();
    }
    const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    console.log(
      `main view painted ${median(runs.map((r) => r.main)).toFixed(1)} ms after navigation start ` +
        `(document parsed and script run ${median(runs.map((r) => r.dcl)).toFixed(1)} ms, ` +
        `first contentful paint ${median(runs.map((r) => r.fcp)).toFixed(1)} ms), median of ${runs.length} loads`,
    );
    expect(runs.every((r) => r.main > 0)).toBe(true);
  });
});
