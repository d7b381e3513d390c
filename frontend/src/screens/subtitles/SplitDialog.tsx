// "分割音频片段": one line cut into pieces at characters, each with its time and speaker, checked
// against the line's original audio (played whole or per piece, drawn as a waveform).
import { useEffect, useMemo, useRef, useState } from 'react';
import { Pause, Play, Scissors } from 'lucide-react';
import { GetProject } from '../../bridge';
import { SplitAudioSegment } from '../../bridge/subtitleMethods';
import { errorText } from '../../bridge/runtime';
import { Button, Dialog, IconButton, Select, Spinner, cx } from '../../components/ui';
import { toast } from '../../lib/toast';
import { getMediaURL } from '../../media/mediaUrl';
import { useAIServiceStatusStore } from '../../stores/aiServiceStatusStore';
import type { Project, SubtitleItem } from '../../types/models';
import { patchOpenProject } from './projectCopy';
import { projectSpeakers } from './speakers';
import { joinWithNext, splitAt, type SplitPiece } from './splitPieces';
import { WAVEFORM_BARS, mixDown, waveformBars } from './waveform';

const fmt = (t: number) => t.toFixed(2);

// The waveform of an audio address (flat bars when it cannot be decoded).
function useWaveform(url: string): { bars: number[]; loading: boolean } {
  const [state, setState] = useState<{ bars: number[]; loading: boolean }>({ bars: [], loading: true });
  useEffect(() => {
    if (!url) {
      setState({ bars: new Array(WAVEFORM_BARS).fill(0), loading: false });
      return;
    }
    let live = true;
    const Ctx = window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
    (async () => {
      const ctx = Ctx ? new Ctx() : null;
      try {
        const bytes = await (await fetch(url)).arrayBuffer();
        if (!ctx) throw new Error('no audio decoder');
        const audio = await ctx.decodeAudioData(bytes);
        const channels = Array.from({ length: audio.numberOfChannels }, (_, i) => audio.getChannelData(i));
        if (live) setState({ bars: waveformBars(mixDown(channels)), loading: false });
      } catch (e) {
        console.warn('[Split] 无法读取音频波形', e);
        if (live) setState({ bars: new Array(WAVEFORM_BARS).fill(0), loading: false });
      } finally {
        void ctx?.close().catch(() => undefined);
      }
    })();
    return () => {
      live = false;
    };
  }, [url]);
  return state;
}

export function SplitDialog({ project, item, serviceMode, onClose }: { project: Project; item: SubtitleItem | null; serviceMode: string; onClose: () => void }) {
  const aiReady = useAIServiceStatusStore((s) => s.status === 'ready');
  const speakers = projectSpeakers(project.subtitles ?? []);
  const [pieces, setPieces] = useState<SplitPiece[]>([]);
  const [url, setUrl] = useState('');
  const [playing, setPlaying] = useState<null | { until: number }>(null);
  const [position, setPosition] = useState(0);
  const [running, setRunning] = useState(false);
  const audio = useRef<HTMLAudioElement>(null);
  const { bars, loading } = useWaveform(url);

  useEffect(() => {
    if (!item) return;
    setPieces([{ text: item.textOriginal, start: item.startTime, end: item.endTime, speaker: item.speakerId }]);
    setPlaying(null);
    setPosition(item.startTime);
    setUrl('');
    let live = true;
    getMediaURL(item.originAudioPath).then(
      (u) => live && setUrl(u),
      (e) => console.warn('[Split] 原音频地址不可用', e),
    );
    return () => {
      live = false;
    };
  }, [item]);

  const span = item ? Math.max(0.001, item.endTime - item.startTime) : 1;
  const playFrom = (start: number, until: number) => {
    const a = audio.current;
    if (!a || !item || !url) return;
    a.currentTime = Math.max(0, start - item.startTime);
    setPlaying({ until });
    void a.play().catch((e) => {
      console.warn('[Split] 播放失败', e);
      setPlaying(null);
    });
  };
  const stop = () => {
    audio.current?.pause();
    setPlaying(null);
  };

  const onTime = () => {
    const a = audio.current;
    if (!a || !item) return;
    const t = item.startTime + a.currentTime;
    setPosition(t);
    if (playing && t >= playing.until) stop();
  };

  const clickChar = (index: number, at: number) => {
    const pos = playing ? position : null;
    setPieces((ps) => splitAt(ps, index, at, pos));
  };

  const confirm = async () => {
    if (!item) return;
    if (pieces.length < 2) {
      toast.error('至少需要分割为 2 个片段');
      return;
    }
    if ((serviceMode || 'local') !== 'local' || !aiReady) {
      toast.error('本地 AI 服务未启动或尚未就绪，请先启动本地服务');
      return;
    }
    stop();
    setRunning(true);
    try {
      await SplitAudioSegment(project.id, item.id, {
        seglist: pieces.map((p) => ({ start: p.start, end: p.end, text: p.text, speaker: p.speaker })),
        serviceMode: serviceMode || 'local',
      });
      try {
        const fresh = await GetProject(project.id);
        patchOpenProject(project.id, () => fresh);
      } catch (e) {
        console.error('Failed to fetch updated project:', e);
      }
      onClose();
    } catch (e) {
      toast.error(`分割失败: ${errorText(e)}`);
    } finally {
      setRunning(false);
    }
  };

  const markers = useMemo(() => pieces.slice(1).map((p) => (p.start - (item?.startTime ?? 0)) / span), [pieces, item, span]);

  return (
    <Dialog
      open={!!item}
      onClose={onClose}
      closeDisabled={running}
      title="分割音频片段"
      icon={<Scissors className="h-4 w-4 text-accent" />}
      width="max-w-2xl"
      testId="split-dialog"
      footer={
        <>
          <Button size="sm" disabled={running} onClick={onClose}>
            取消
          </Button>
          <Button size="sm" variant="primary" disabled={running} onClick={() => void confirm()} data-testid="split-confirm">
            {running ? '分割中...' : '确认分割'}
          </Button>
        </>
      }
    >
      <audio ref={audio} src={url || undefined} preload="auto" onTimeUpdate={onTime} onEnded={stop} className="hidden" />
      <div className="space-y-4">
        <div className="flex items-center gap-3">
          <IconButton
            label={playing ? '暂停' : '播放原音频'}
            disabled={!url}
            onClick={() => (playing ? stop() : item && playFrom(item.startTime, item.endTime))}
            className="border border-line-strong"
          >
            {playing ? <Pause className="h-4 w-4" /> : <Play className="h-4 w-4" />}
          </IconButton>
          <div
            className="relative h-16 flex-1 overflow-hidden rounded-lg bg-surface-3"
            data-testid="split-waveform"
            aria-hidden="true"
          >
            {loading ? (
              <div className="flex h-full items-center justify-center">
                <Spinner className="text-ink-3" />
              </div>
            ) : (
              <div className="flex h-full items-center gap-px px-1">
                {bars.map((b, i) => (
                  <span key={i} className="flex-1 rounded-full bg-accent/70" style={{ height: `${Math.max(2, b * 100)}%` }} />
                ))}
              </div>
            )}
            {markers.map((m, i) => (
              <span key={i} className="absolute top-0 bottom-0 w-0.5 bg-amber-500" style={{ left: `${m * 100}%` }} />
            ))}
            {playing && item && (
              <span className="absolute top-0 bottom-0 w-0.5 bg-red-500" style={{ left: `${((position - item.startTime) / span) * 100}%` }} />
            )}
          </div>
        </div>
        <p className="text-xs text-ink-3">点击文字之间的位置进行分割；播放时将按当前播放位置确定分割时间。</p>
        <ol className="space-y-2">
          {pieces.map((p, i) => (
            <li key={`${i}-${p.start}`}>
              <div className="rounded-xl border border-line bg-surface-2 p-3" data-testid="split-piece">
                <div className="mb-2 flex items-center gap-2 text-xs text-ink-3">
                  <span className="font-medium text-ink-2">片段 {i + 1}</span>
                  <span className="font-mono tabular-nums">
                    {fmt(p.start)}s – {fmt(p.end)}s
                  </span>
                  <IconButton label="试听此片段" className="h-7 w-7" disabled={!url} onClick={() => playFrom(p.start, p.end)}>
                    <Play className="h-3.5 w-3.5" />
                  </IconButton>
                  <div className="ml-auto w-40">
                    <Select
                      value={p.speaker}
                      label="说话人"
                      onValueChange={(v) => setPieces((ps) => ps.map((x, k) => (k === i ? { ...x, speaker: v } : x)))}
                      options={speakers.map((s) => ({ value: s.id, label: s.name }))}
                      className="h-8"
                    />
                  </div>
                </div>
                <p className="text-[15px] leading-8 text-ink" data-testid="split-text">
                  {Array.from(p.text).map((ch, k, all) => (
                    <span
                      key={k}
                      data-char={k}
                      className={cx('cursor-text rounded-sm hover:bg-accent-soft', all.length > 1 && 'cursor-col-resize')}
                      onClick={(e) => {
                        const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
                        const at = e.clientX - r.left < r.width / 2 ? k : k + 1;
                        clickChar(i, at);
                      }}
                    >
                      {ch}
                    </span>
                  ))}
                </p>
              </div>
              {i < pieces.length - 1 && (
                <div className="flex justify-center py-0.5">
                  <IconButton label="撤销此处分割" className="h-7 w-7 text-amber-500" onClick={() => setPieces((ps) => joinWithNext(ps, i))}>
                    <Scissors className="h-4 w-4" />
                  </IconButton>
                </div>
              )}
            </li>
          ))}
        </ol>
      </div>
    </Dialog>
  );
}
