import { useLayoutEffect, useState } from 'preact/hooks';
import type { PageModel, PageSnapshot } from '../state/model';

export function useSnapshot(model: PageModel): PageSnapshot {
  const [snapshot, setSnapshot] = useState(model.snapshot);
  useLayoutEffect(() => {
    setSnapshot(model.snapshot);
    return model.subscribe(setSnapshot);
  }, [model]);
  return snapshot;
}
