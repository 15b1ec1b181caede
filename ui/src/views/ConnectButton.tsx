import { LoaderCircle, Shield, ShieldCheck } from 'lucide-preact';
import type { ConnectionStatus } from '../state/connection';
import { TEXTS } from '../texts';

interface Props {
  status: ConnectionStatus;
  onConnect(): void;
  onDisconnect(): void;
}

export function ConnectButton({ status, onConnect, onDisconnect }: Props) {
  const connected = status === 'connected';
  const Icon = status === 'connecting' ? LoaderCircle : connected ? ShieldCheck : Shield;
  return (
    <button
      type="button"
      class={`connect-button is-${status} focus-ring`}
      disabled={status === 'connecting'}
      aria-label={connected ? TEXTS.disconnectLabel : TEXTS.connectLabel}
      onClick={connected ? onDisconnect : onConnect}
    >
      <Icon class="connect-icon" />
    </button>
  );
}
