import type { BridgeClient } from '../bridge';
import {
  applyEvent,
  beginConnect,
  connectRejected,
  disconnectRejected,
  dismissConnectivityWarning,
  dismissEmergency,
  dismissError,
  dismissTunFallback,
  hydrateFromStatus,
  initialConnectionState,
  PAGE_EVENTS,
  type PageConnectionState,
  type PageEvent,
} from './connection';
import { idleLinkSave, linkFormError, type LinkSaveState } from './link';
import { rejectionText } from './payload';
import { initialSubscriptionState, noSubscription, subscriptionFromReply, type PageSubscriptionState } from './subscription';
import { ToastTimers, visibleToasts, type Toast, type ToastKind } from './toasts';
import { UptimeCounter } from './uptime';

export type PageView = 'loading' | 'subscription' | 'main';

export interface PageSnapshot {
  readonly subscription: Readonly<PageSubscriptionState>;
  readonly connection: Readonly<PageConnectionState>;
  readonly settingsOpen: boolean;
  readonly linkSave: Readonly<LinkSaveState>;
  readonly view: PageView;
  readonly toasts: readonly Toast[];
}

export function pageView(subscription: Readonly<PageSubscriptionState>, settingsOpen: boolean): PageView {
  if (subscription.loading) return 'loading';
  return subscription.url === null || settingsOpen ? 'subscription' : 'main';
}

type Records = Pick<PageSnapshot, 'subscription' | 'connection' | 'settingsOpen' | 'linkSave'>;
type ConnectionChange = (c: Readonly<PageConnectionState>) => Readonly<PageConnectionState>;

export interface PageConsole {
  warn(...args: unknown[]): void;
}

/** The page's records and every operation the views call; knows nothing of the views. */
export class PageModel {
  private records: Records = {
    subscription: initialSubscriptionState,
    connection: initialConnectionState,
    settingsOpen: false,
    linkSave: idleLinkSave,
  };
  private current: PageSnapshot;
  private readonly listeners = new Set<(snapshot: PageSnapshot) => void>();
  private stopped = false;
  private readonly uptime = new UptimeCounter((uptimeSecs) => this.change((c) => ({ ...c, uptimeSecs })));
  private readonly toastTimers = new ToastTimers((kind) => this.closeToast(kind));

  constructor(
    private readonly bridge: BridgeClient,
    private readonly log: PageConsole = console,
  ) {
    this.current = this.snapshotOf(this.records);
  }

  get snapshot(): PageSnapshot {
    return this.current;
  }

  subscribe(listener: (snapshot: PageSnapshot) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Starts the page's traffic with the native side; the returned function tears it down again. */
  start(): () => void {
    this.bridge.invoke('get_subscription_url').then(
      (reply) => this.update({ subscription: subscriptionFromReply(reply) }),
      () => this.update({ subscription: noSubscription }),
    );
    const subscriptions = PAGE_EVENTS.map((event) => this.bridge.listen(event, (payload) => this.onEvent(event, payload)));
    subscriptions.forEach((s, i) => s.catch((e) => this.log.warn(`listen ${PAGE_EVENTS[i]} failed:`, e)));
    this.uptime.update(this.records.connection.status, this.records.connection.uptimeSecs);
    this.bridge.invoke('get_current_status').then(
      (reply) => this.change((c) => hydrateFromStatus(c, reply)),
      (e) => {
        if (!this.stopped) this.log.warn('get_current_status failed:', e);
      },
    );
    return () => {
      this.stopped = true;
      this.uptime.stop();
      this.toastTimers.clear();
      this.listeners.clear();
      for (const s of subscriptions) s.then((unlisten) => unlisten()).catch(() => undefined);
    };
  }

  connect(): void {
    this.change(beginConnect);
    this.bridge.invoke('connect').catch((e) => this.change((c) => connectRejected(c, rejectionText(e))));
  }

  disconnect(): void {
    this.bridge.invoke('disconnect').catch((e) => this.change((c) => disconnectRejected(c, rejectionText(e))));
  }

  /**
   * Checks the link as typed and stores it trimmed. While the store answers, the form shows the
   * save under way; a refusal shows its text and leaves the stored link and the view as they were.
   */
  submitLink(text: string): void {
    if (this.records.linkSave.saving) return;
    const problem = linkFormError(text);
    if (problem) {
      this.update({ linkSave: { saving: false, error: problem } });
      return;
    }
    const url = text.trim();
    this.update({ linkSave: { saving: true, error: null } });
    this.bridge.invoke('set_subscription_url', { url }).then(
      () => this.update({ subscription: { url, loading: false }, settingsOpen: false, linkSave: idleLinkSave }),
      (e) => this.update({ linkSave: { saving: false, error: rejectionText(e) } }),
    );
  }

  /** The field's text changed: the error under it goes. */
  editLink(): void {
    if (this.records.linkSave.error !== null) this.update({ linkSave: { ...this.records.linkSave, error: null } });
  }

  /** Opens the link form afresh; a save still under way keeps showing as one. */
  openSettings(): void {
    this.update({ settingsOpen: true, linkSave: { ...this.records.linkSave, error: null } });
  }

  closeSettings(): void {
    this.update({ settingsOpen: false });
  }

  closeToast(kind: ToastKind): void {
    const close = {
      connectivity: dismissConnectivityWarning,
      'tun-fallback': dismissTunFallback,
      emergency: dismissEmergency,
      error: dismissError,
    }[kind];
    this.change(close);
  }

  private onEvent(event: PageEvent, payload: unknown): void {
    this.change((c) => applyEvent(c, event, payload));
  }

  private change(fn: ConnectionChange): void {
    if (this.stopped) return;
    this.update({ connection: fn(this.records.connection) });
  }

  private update(next: Partial<Records>): void {
    if (this.stopped) return;
    const previous = this.records;
    const records = { ...previous, ...next };
    if ((Object.keys(records) as (keyof Records)[]).every((key) => records[key] === previous[key])) return;
    this.records = records;
    if (records.connection.status !== previous.connection.status) {
      this.uptime.update(records.connection.status, records.connection.uptimeSecs);
    }
    this.current = this.snapshotOf(records);
    this.toastTimers.sync(this.current.toasts);
    for (const listener of this.listeners) listener(this.current);
  }

  private snapshotOf(records: Records): PageSnapshot {
    const view = pageView(records.subscription, records.settingsOpen);
    return { ...records, view, toasts: visibleToasts(records.connection, view === 'main') };
  }
}
