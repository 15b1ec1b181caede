import { nonEmptyText } from './payload';

export interface PageSubscriptionState {
  url: string | null;
  loading: boolean;
}

export const initialSubscriptionState: Readonly<PageSubscriptionState> = Object.freeze({ url: null, loading: true });

/** The answer to "get_subscription_url": anything but a non-empty text means no link. */
export function subscriptionFromReply(reply: unknown): PageSubscriptionState {
  return { url: nonEmptyText(reply), loading: false };
}

export const noSubscription: Readonly<PageSubscriptionState> = Object.freeze({ url: null, loading: false });
