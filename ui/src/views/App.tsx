import { useLayoutEffect, useState } from 'preact/hooks';
import type { BridgeClient } from '../bridge';
import { PageModel } from '../state/model';
import { LoadingScreen } from './LoadingScreen';
import { MainScreen } from './MainScreen';
import { SubscriptionScreen } from './SubscriptionScreen';
import { useSnapshot } from './use-snapshot';

export function App({ bridge }: { bridge: BridgeClient }) {
  const [model] = useState(() => new PageModel(bridge));
  const snapshot = useSnapshot(model);
  // Before the first paint, so a quick link reply goes straight to its view.
  useLayoutEffect(() => model.start(), [model]);

  switch (snapshot.view) {
    case 'loading':
      return <LoadingScreen />;
    case 'subscription':
      return (
        <SubscriptionScreen
          hasLink={snapshot.subscription.url !== null}
          save={snapshot.linkSave}
          onSubmit={(text) => model.submitLink(text)}
          onEdit={() => model.editLink()}
          onBack={() => model.closeSettings()}
        />
      );
    case 'main':
      return (
        <MainScreen
          connection={snapshot.connection}
          toasts={snapshot.toasts}
          onConnect={() => model.connect()}
          onDisconnect={() => model.disconnect()}
          onOpenSettings={() => model.openSettings()}
          onCloseToast={(kind) => model.closeToast(kind)}
        />
      );
  }
}
