import { Settings } from 'lucide-preact';
import type { PageModel, PageSnapshot } from '../state/model';
import { statusLine } from '../state/status-line';
import { TEXTS } from '../texts';
import { ConnectButton } from './ConnectButton';
import { ConnectionDetails } from './ConnectionDetails';
import { Toast } from './Toast';

export function MainScreen({ snapshot, model }: { snapshot: PageSnapshot; model: PageModel }) {
  const connection = snapshot.connection;
  const line = statusLine(connection);
  return (
    <div class="main-screen">
      <header>
        <h1 class="main-heading">{TEXTS.heading}</h1>
      </header>
      <div class="main-middle">
        <ConnectButton
          status={connection.status}
          onConnect={() => model.connect()}
          onDisconnect={() => model.disconnect()}
        />
        <p class={`status-line tone-${line.tone}`}>{line.text}</p>
        {connection.status === 'connected' && <ConnectionDetails connection={connection} />}
      </div>
      <footer class="main-footer">
        <button type="button" class="settings-button" onClick={() => model.openSettings()}>
          <Settings class="icon" />
          {TEXTS.settings}
        </button>
      </footer>
      {snapshot.toasts.map((toast) => (
        <Toast key={toast.kind} toast={toast} onClose={() => model.closeToast(toast.kind)} />
      ))}
    </div>
  );
}
