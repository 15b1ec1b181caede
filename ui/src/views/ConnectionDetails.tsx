import { Clock, Globe, Shield, ShieldCheck, ShieldExclamationPoint, Wifi } from 'lucide-preact';
import type { ComponentType } from 'preact';
import type { PageConnectionState } from '../state/connection';
import { formatUptime } from '../state/format';
import { TEXTS } from '../texts';

function Item({ icon: Icon, text }: { icon: ComponentType<{ class?: string }>; text: string }) {
  return (
    <span class="detail-item">
      <Icon class="icon" />
      <span class="detail-text">{text}</span>
    </span>
  );
}

export function ConnectionDetails({ connection: c }: { connection: Readonly<PageConnectionState> }) {
  const full = c.proxyMode === 'tun';
  return (
    <div class="details">
      <div class="details-row">
        {c.protocol && <Item icon={Wifi} text={c.protocol} />}
        {c.server && <Item icon={Globe} text={c.server} />}
        {c.exitIp && <Item icon={Shield} text={c.exitIp} />}
        <Item icon={Clock} text={formatUptime(c.uptimeSecs)} />
      </div>
      {c.proxyMode ? (
        <span class={full ? 'badge badge-full' : 'badge badge-partial'}>
          {full ? <ShieldCheck class="icon" /> : <ShieldExclamationPoint class="icon" />}
          {full ? TEXTS.badgeFull : TEXTS.badgePartial}
        </span>
      ) : null}
    </div>
  );
}
