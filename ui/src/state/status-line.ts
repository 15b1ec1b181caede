import { TEXTS } from '../texts';
import type { PageConnectionState } from './connection';

export type Tone = 'muted' | 'accent' | 'success' | 'error';

export function statusLine(s: Readonly<PageConnectionState>): { text: string; tone: Tone } {
  if (s.status === 'connected' && s.connectivityChecking) return { text: TEXTS.statusChecking, tone: 'accent' };
  switch (s.status) {
    case 'disconnected':
      return { text: TEXTS.statusDisconnected, tone: 'muted' };
    case 'connecting':
      return { text: TEXTS.statusConnecting, tone: 'accent' };
    case 'connected':
      return { text: TEXTS.statusConnected, tone: 'success' };
    case 'error':
      return { text: TEXTS.statusError, tone: 'error' };
  }
}
