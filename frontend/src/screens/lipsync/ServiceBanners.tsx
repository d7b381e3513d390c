// The two service banners of the lip-sync screens (local projects only): the local AI server and
// the digital-human service, each with its start button, shown while its last check said not ready.
import { useEffect, useRef, useState } from 'react';
import { AlertTriangle } from 'lucide-react';
import { LaunchAIServer, LaunchDigitalHumanServer } from '../../bridge';
import { Button, Spinner } from '../../components/ui';
import { useServiceAction } from '../../hooks/useServiceAction';
import { DH_START_TOAST, DH_STARTED } from '../../lib/serviceStatus';
import { endProgress, startWithProgress } from '../../lib/toast';
import { READY_CHECK_MS } from './logic';

const AI_START_TOAST = 'lipsync-ai-service-start';

// Asks `check` at once and every 5 s while enabled, never two at a time; null until the first answer.
export function usePeriodicCheck(check: () => Promise<boolean>, enabled: boolean): [boolean | null, () => void] {
  const [ready, setReady] = useState<boolean | null>(null);
  const busy = useRef(false);
  const alive = useRef(true);
  const checkRef = useRef(check);
  checkRef.current = check;

  const run = useRef(async () => {
    if (busy.current) return;
    busy.current = true;
    try {
      const ok = (await checkRef.current()) === true;
      if (alive.current) setReady(ok);
    } catch {
      if (alive.current) setReady(false);
    } finally {
      busy.current = false;
    }
  });

  useEffect(() => {
    alive.current = true;
    if (!enabled) return;
    void run.current();
    const timer = setInterval(() => void run.current(), READY_CHECK_MS);
    return () => {
      clearInterval(timer);
    };
  }, [enabled]);

  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  return [ready, () => void run.current()];
}

function Banner({
  text,
  button,
  busy,
  onClick,
  testId,
}: {
  text: string;
  button: string;
  busy: boolean;
  onClick: () => void;
  testId: string;
}) {
  return (
    <div
      className="flex items-center gap-3 rounded-lg border border-amber-500/30 bg-amber-500/10 px-4 py-2.5 text-[13px] text-amber-800 dark:text-amber-200"
      data-testid={testId}
    >
      <AlertTriangle className="h-4 w-4 shrink-0" />
      <span className="min-w-0 flex-1">{text}</span>
      <Button size="sm" variant="primary" onClick={onClick} disabled={busy}>
        {busy && <Spinner className="h-3.5 w-3.5" />}
        {busy ? '启动中' : button}
      </Button>
    </div>
  );
}

export default function ServiceBanners({
  aiReady,
  dhReady,
  remote,
  onLaunched,
}: {
  aiReady: boolean | null;
  dhReady: boolean | null;
  remote?: boolean;
  // Called after a start was sent, so the owner can check again.
  onLaunched?: () => void;
}) {
  const [aiStarting, startAI] = useServiceAction('启动翻译服务失败：', async () => {
    await startWithProgress(AI_START_TOAST, '翻译服务正在启动，请稍候', LaunchAIServer, '未找到翻译服务可执行文件');
    onLaunched?.();
  });
  const [dhStarting, startDH] = useServiceAction('启动数字人服务失败：', async () => {
    await startWithProgress(
      DH_START_TOAST,
      '数字人服务正在启动，请稍候',
      LaunchDigitalHumanServer,
      '未找到数字人服务可执行文件',
    );
    onLaunched?.();
  });
  // A start's toast gives way to its result once the header reads "就绪" for that service.
  useEffect(() => {
    if (aiReady === true) endProgress(AI_START_TOAST, 'success', '翻译服务已启动');
  }, [aiReady]);
  useEffect(() => {
    if (dhReady === true) endProgress(DH_START_TOAST, 'success', DH_STARTED);
  }, [dhReady]);
  if (remote) return null;

  if (aiReady !== false && dhReady !== false) return null;
  return (
    <div className="space-y-2">
      {aiReady === false && (
        <Banner
          testId="lipsync-ai-banner"
          text="翻译服务未启动，生成克隆配音前请先启动。您仍可编辑项目，也可上传或录制音频直接对口型（需启动数字人服务）。"
          button="启动翻译服务"
          busy={aiStarting}
          onClick={() => void startAI()}
        />
      )}
      {dhReady === false && (
        <Banner
          testId="lipsync-dh-banner"
          text="数字人服务未启动。您仍可查看和编辑项目；生成对口型视频前请启动数字人服务。"
          button="启动数字人服务"
          busy={dhStarting}
          onClick={() => void startDH()}
        />
      )}
    </div>
  );
}
