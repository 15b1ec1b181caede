import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { createBridgeClient } from '../src/bridge';
import { App } from '../src/views/App';
import { FakeKorvanta, flush as microtasks } from './fake-bridge';

const LINK = 'https://panel.example/sub/abc';

// Settles the bridge replies and runs the effects they lead to.
const flush = () => act(microtasks);

function mount(link: unknown) {
  const fake = new FakeKorvanta().reply('get_subscription_url', () => link).reply('set_subscription_url', () => null);
  const view = render(<App bridge={createBridgeClient(() => fake)} />);
  return { fake, view };
}

const submit = () => screen.getByRole('button', { name: 'Подключить' }) as HTMLButtonElement;
const field = () => document.querySelector('input') as HTMLInputElement;

afterEach(cleanup);

describe('page views', () => {
  it.each([[''], [null]])('shows the link form without a back button for a link reply of %j', async (link) => {
    mount(link);
    expect(document.querySelector('.spinner')).not.toBeNull();
    await flush();
    expect(screen.getByText('Вставьте ссылку подписки для подключения к VPN')).toBeTruthy();
    expect(screen.queryByText('Назад')).toBeNull();
    expect(document.activeElement).toBe(field());
  });

  it('opens the settings with an empty field and goes back without saving', async () => {
    const { fake } = mount(LINK);
    await flush();
    fireEvent.click(screen.getByText('Настройки'));
    expect(field().value).toBe('');
    fireEvent.click(screen.getByText('Назад'));
    expect(screen.getByRole('button', { name: 'Connect VPN' })).toBeTruthy();
    expect(fake.commands()).not.toContain('set_subscription_url');
  });

  it.each([
    ['HTTPS://panel.example/sub/abc'],
    ['http://panel.example/sub/abc'],
  ])('refuses %s with the scheme error and saves nothing', async (text) => {
    const { fake } = mount(null);
    await flush();
    fireEvent.input(field(), { target: { value: text } });
    fireEvent.click(submit());
    await flush();
    expect(screen.getByText('URL должен начинаться с https://')).toBeTruthy();
    expect(fake.commands()).not.toContain('set_subscription_url');
    fireEvent.input(field(), { target: { value: 'https://x' } });
    expect(screen.queryByText('URL должен начинаться с https://')).toBeNull();
  });

  it('keeps the submit button disabled for spaces only', async () => {
    mount(null);
    await flush();
    expect(submit().disabled).toBe(true);
    fireEvent.input(field(), { target: { value: 'https://x' } });
    expect(submit().disabled).toBe(false);
  });

  it.each<[string, () => Promise<string>, string, boolean]>([
    ['trims the pasted text', () => Promise.resolve('  https://panel.example/sub/p \n'), 'https://panel.example/sub/p', false],
    ['leaves the field empty for spaces only', () => Promise.resolve('   '), '', true],
    ['does nothing when the clipboard cannot be read', () => Promise.reject(new DOMException('denied')), 'typed', false],
  ])('paste %s', async (_name, readText, value, disabled) => {
    Object.defineProperty(navigator, 'clipboard', { value: { readText }, configurable: true });
    mount(null);
    await flush();
    fireEvent.input(field(), { target: { value: 'typed' } });
    fireEvent.click(screen.getByTitle('Вставить из буфера'));
    await flush();
    expect(field().value).toBe(value);
    expect(submit().disabled).toBe(disabled);
  });

  it('saves the trimmed link and shows the main view', async () => {
    const { fake } = mount(null);
    await flush();
    fireEvent.input(field(), { target: { value: 'https://panel.example/sub/new  ' } });
    fireEvent.click(submit());
    await flush();
    expect(fake.calls.find((c) => c.cmd === 'set_subscription_url')?.args).toEqual({ url: 'https://panel.example/sub/new' });
    expect(screen.getByText('Не подключено')).toBeTruthy();
  });

  it('shows a refused save under the field and stays', async () => {
    const { fake } = mount(null);
    fake.reply('set_subscription_url', () => Promise.reject({ message: 'Ссылка не найдена' }));
    await flush();
    fireEvent.input(field(), { target: { value: 'https://panel.example/sub/x' } });
    fireEvent.click(submit());
    await flush();
    expect(screen.getByText('Ссылка не найдена')).toBeTruthy();
    expect(submit().disabled).toBe(false);
  });

  it('disconnects while connected and connects again from the error state', async () => {
    const { fake } = mount(LINK);
    await flush();
    const status = { connected: true, protocol: 'VLESS', server: 's', uptime_secs: 1, error: null, exit_ip: null, proxy_mode: null };
    await act(() => fake.emit('connection-status', status));
    fireEvent.click(screen.getByRole('button', { name: 'Disconnect VPN' }));
    expect(fake.commands().filter((c) => c === 'disconnect' || c === 'connect')).toEqual(['disconnect']);
    await act(() => fake.emit('connection-status', { ...status, connected: false, error: 'Потеряно' }));
    expect(screen.getByText('Потеряно')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Connect VPN' }));
    await flush();
    expect(fake.commands().filter((c) => c === 'disconnect' || c === 'connect')).toEqual(['disconnect', 'connect']);
    expect(screen.queryByText('Потеряно')).toBeNull();
    expect(screen.getByText('Подключение...')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Connect VPN' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('unsubscribes from all seven events when the view tree is torn down', async () => {
    const { fake, view } = mount(LINK);
    await flush();
    expect(fake.listening()).toHaveLength(7);
    act(() => view.unmount());
    await flush();
    expect(fake.listening()).toEqual([]);
  });

  it('survives a status reply that arrives after the teardown', async () => {
    const fake = new FakeKorvanta().reply('get_subscription_url', () => LINK);
    const reply = fake.hold('get_current_status');
    const view = render(<App bridge={createBridgeClient(() => fake)} />);
    await flush();
    act(() => view.unmount());
    reply.resolve({ connected: true, protocol: 'VLESS', server: 's', uptime_secs: 1, error: null, exit_ip: null, proxy_mode: 'tun' });
    await flush();
    expect(document.body.textContent).toBe('');
  });
});
