// A small panel for the end-to-end tests of the bridge: a real click calls a bound method, an
// event from the application shows up, and a failing call shows its rejection.
import { useEffect, useState } from 'react';
import { FlaskConical } from 'lucide-react';
import { subscribe, SelfTestEcho, SelfTestEmit, SelfTestFail } from '../bridge';

export function selfTestRequested(loc: Pick<Location, 'search' | 'hash'>): boolean {
  return new URLSearchParams(loc.search).get('selftest') === '1' || loc.hash === '#selftest';
}

export default function SelfTestPanel() {
  const [echo, setEcho] = useState('');
  const [lastEvent, setLastEvent] = useState('');
  const [failure, setFailure] = useState('');
  const [seq, setSeq] = useState(0);

  useEffect(() => subscribe('selftest:event', (payload) => setLastEvent(JSON.stringify(payload))), []);

  const runEcho = () => {
    SelfTestEcho('你好', 42, { nested: ['a<b>&c'] })
      .then((answer) => setEcho(JSON.stringify(answer)))
      .catch((e) => setEcho(`error: ${String(e)}`));
  };

  const runEmit = () => {
    const next = seq + 1;
    setSeq(next);
    SelfTestEmit({ seq: next, text: '事件' }).catch((e) => setLastEvent(`error: ${String(e)}`));
  };

  const runFail = () => {
    SelfTestFail('自检失败：预期的错误')
      .then(() => setFailure('resolved'))
      .catch((e: unknown) => setFailure(`${typeof e}|${String(e)}`));
  };

  const button =
    'rounded bg-sky-600 px-3 py-1 text-sm text-white hover:bg-sky-500 focus:outline-none focus:ring-2 focus:ring-sky-300';

  return (
    <section className="max-w-xl space-y-3 rounded border border-gray-300 p-4 dark:border-white/15" data-testid="selftest">
      <h2 className="flex items-center gap-2 text-sm font-semibold">
        <FlaskConical className="h-4 w-4" /> Bridge self-test
      </h2>
      <div className="flex items-center gap-3">
        <button type="button" className={button} data-testid="selftest-echo" onClick={runEcho}>
          Echo
        </button>
        <code data-testid="echo-result" className="text-xs">{echo}</code>
      </div>
      <div className="flex items-center gap-3">
        <button type="button" className={button} data-testid="selftest-emit" onClick={runEmit}>
          Emit
        </button>
        <code data-testid="last-event" className="text-xs">{lastEvent}</code>
      </div>
      <div className="flex items-center gap-3">
        <button type="button" className={button} data-testid="selftest-fail" onClick={runFail}>
          Fail
        </button>
        <code data-testid="fail-result" className="text-xs">{failure}</code>
      </div>
    </section>
  );
}
