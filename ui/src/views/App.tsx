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
          onSave={(url) => model.saveUrl(url)}
          onBack={() => model.closeSettings()}
        />
      );
    case 'main':
      return <MainScreen snapshot={snapshot} model={model} />;
  }
}
