import { Settings } from 'lucide-preact';
import type { PageConnectionState } from '../state/connection';
import { statusLine } from '../state/status-line';
import type { Toast as ToastRecord, ToastKind } from '../state/toasts';
import { TEXTS } from '../texts';
import { ConnectButton } from './ConnectButton';
import { ConnectionDetails } from './ConnectionDetails';
import { Toast } from './Toast';

interface Props {
  connection: Readonly<PageConnectionState>;
  toasts: readonly ToastRecord[];
  onConnect(): void;
  onDisconnect(): void;
  onOpenSettings(): void;
  onCloseToast(kind: ToastKind): void;
}

export function MainScreen({ connection, toasts, onConnect, onDisconnect, onOpenSettings, onCloseToast }: Props) {
  const line = statusLine(connection);
  return (
    <div class="main-screen">
      <header>
        <h1 class="main-heading">{TEXTS.heading}</h1>
      </header>
      <div class="main-middle">
        <ConnectButton status={connection.status} onConnect={onConnect} onDisconnect={onDisconnect} />
        <p class={`status-line tone-${line.tone}`}>{line.text}</p>
        {connection.status === 'connected' && <ConnectionDetails connection={connection} />}
      </div>
      <footer class="main-footer">
        <button type="button" class="settings-button" onClick={onOpenSettings}>
          <Settings class="icon" />
          {TEXTS.settings}
        </button>
      </footer>
      {toasts.map((toast) => (
        <Toast key={toast.kind} toast={toast} onClose={() => onCloseToast(toast.kind)} />
      ))}
    </div>
  );
}
