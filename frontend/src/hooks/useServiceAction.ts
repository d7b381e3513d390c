// One start or stop of a local service from a button: a busy flag while it runs, and a failure
// toast of `failure` + the error, replacing the loading toast when `loading` put one up.
import { useState } from 'react';
import { failureMessage, toast } from '../lib/toast';

export function useServiceAction(
  failure: string,
  run: (toastId?: string | number) => Promise<void>,
  loading?: string,
): [boolean, () => Promise<void>] {
  const [busy, setBusy] = useState(false);
  const start = async () => {
    setBusy(true);
    const id = loading === undefined ? undefined : toast.loading(loading);
    try {
      await run(id);
    } catch (e) {
      if (id === undefined) toast.error(failureMessage(failure, e));
      else toast.error(failureMessage(failure, e), { id });
    } finally {
      setBusy(false);
    }
  };
  return [busy, start];
}
