// The OCR-on-CPU question, above every screen while the local AI server is ready.
import { useEffect, useRef, useState } from 'react';
import { Cpu } from 'lucide-react';
import { GetSubtitleCPUConfirmation, RespondSubtitleCPUConfirmation, type SubtitleCPUConfirmation } from '../../bridge/subtitleMethods';
import { errorText } from '../../bridge/runtime';
import { Button, Dialog } from '../../components/ui';
import { useAIServiceStatusStore } from '../../stores/aiServiceStatusStore';
import { CPU_POLL_MS, afterQuery } from './cpuConfirmation';

export function CpuOcrDialog() {
  const ready = useAIServiceStatusStore((s) => s.status === 'ready');
  const [shown, setShown] = useState<SubtitleCPUConfirmation | null>(null);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState('');
  const answered = useRef(new Set<string>());
  const shownRef = useRef(shown);
  shownRef.current = shown;

  useEffect(() => {
    if (!ready) return;
    let stopped = false;
    let running = false;
    const ask = async () => {
      if (running) return;
      running = true;
      let result: { ok: true; value: SubtitleCPUConfirmation | null } | { ok: false };
      try {
        result = { ok: true, value: await GetSubtitleCPUConfirmation() };
      } catch {
        result = { ok: false };
      }
      running = false;
      if (stopped) return;
      const next = afterQuery({ shown: shownRef.current, answered: answered.current }, result, Date.now() / 1000);
      if (next?.id !== shownRef.current?.id) {
        setError('');
        setShown(next);
      }
    };
    void ask();
    const timer = setInterval(() => void ask(), CPU_POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [ready]);

  const answer = async (accepted: boolean) => {
    if (!shown || sending) return;
    setSending(true);
    setError('');
    try {
      await RespondSubtitleCPUConfirmation(shown.id, accepted);
      answered.current.add(shown.id);
      setShown(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSending(false);
    }
  };

  return (
    <Dialog
      open={!!shown}
      title="OCR 将使用 CPU，是否继续？"
      header="notice"
      icon={<Cpu className="h-5 w-5 text-amber-500" />}
      role="alertdialog"
      layer="z-[65]"
      testId="cpu-ocr-dialog"
      footer={
        <>
          <Button size="sm" disabled={sending} onClick={() => void answer(false)}>
            取消本次处理
          </Button>
          <Button size="sm" variant="primary" disabled={sending} onClick={() => void answer(true)}>
            {sending ? '正在提交…' : '使用 CPU 继续'}
          </Button>
        </>
      }
    >
      <div className="space-y-2 text-sm leading-relaxed text-ink-2">
        <p>当前 OCR 无法使用 GPU 加速，将改用 CPU 识别字幕，速度可能明显变慢，长视频可能需要较长时间。字幕擦除也需要先进行 OCR 检测。</p>
        <p>
          <span className="text-ink-3">原因：</span>
          {shown?.reason}
        </p>
        <p className="break-all">
          <span className="text-ink-3">当前视频：</span>
          {shown?.video_path}
        </p>
        <p className="text-xs text-ink-3">任务已暂停等待确认，尚未开始 CPU 识别。确认仅适用于本次请求；5 分钟内未确认将取消本次字幕处理，已有成果保留。</p>
        {error && (
          <p className="text-xs text-red-500" role="alert">
            {error}
          </p>
        )}
      </div>
    </Dialog>
  );
}
