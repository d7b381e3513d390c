// Under the picture: play and pause, the playhead's time, the rate, the comparison view and the
// subtitle font size.
import { useEffect, useState } from 'react';
import { AArrowDown, AArrowUp, Columns2, Pause, Play, SkipBack } from 'lucide-react';
import { UpdateAllSubtitlesStyle } from '../../bridge/subtitleMethods';
import { Button, IconButton, Select, Tooltip, cx } from '../../components/ui';
import { toast } from '../../lib/toast';
import { canCompare, type ComparisonAudio } from '../../playback/players';
import { transportStore, useTransport } from '../../playback/transportStore';
import type { Project } from '../../types/models';
import { DEFAULT_FONT_SIZE, canStepFont, steppedFontSize } from '../subtitles/overlay';
import { leadStyle, patchAllStyles } from '../subtitles/projectCopy';

export function timecode(t: number): string {
  const s = Number.isFinite(t) && t > 0 ? t : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s - h * 3600 - m * 60;
  const mm = String(m).padStart(2, '0');
  const ss = sec.toFixed(2).padStart(5, '0');
  return h > 0 ? `${h}:${mm}:${ss}` : `${mm}:${ss}`;
}

const RATES = ['0.5', '0.75', '1', '1.25', '1.5', '2'];

function isTextTarget(el: EventTarget | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  return el.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName) || el.getAttribute('role') === 'combobox';
}

// Space plays and pauses while the focus is not in a field or a dialog.
export function useSpaceToPlay(enabled: boolean) {
  useEffect(() => {
    if (!enabled) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.code !== 'Space' || e.repeat || isTextTarget(e.target)) return;
      if (e.target instanceof HTMLElement && (e.target.closest('[role="dialog"],[role="alertdialog"]') || e.target.tagName === 'BUTTON')) return;
      e.preventDefault();
      transportStore.getState().togglePlaying();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [enabled]);
}

function FontButtons({ project }: { project: Project }) {
  const [saving, setSaving] = useState(false);
  const size = leadStyle(project).fontSize || DEFAULT_FONT_SIZE;
  const items = project.subtitles ?? [];
  const step = async (direction: -1 | 1) => {
    const next = steppedFontSize(size, direction);
    patchAllStyles(project.id, { fontSize: next });
    setSaving(true);
    try {
      await UpdateAllSubtitlesStyle(project.id, { fontSize: next });
    } catch (e) {
      console.error('Failed to save subtitle font size:', e);
      toast.error('字幕字号保存失败，请重试');
    } finally {
      setSaving(false);
    }
  };
  if (items.length === 0) return null;
  return (
    <div className="flex items-center gap-0.5" data-testid="font-buttons">
      <IconButton label="缩小字幕" className="h-8 w-8" disabled={saving || !canStepFont(size, -1)} onClick={() => void step(-1)}>
        <AArrowDown className="h-4 w-4" />
      </IconButton>
      <span className="w-7 text-center font-mono text-xs text-ink-2 tabular-nums" data-testid="font-size">
        {size}
      </span>
      <IconButton label="放大字幕" className="h-8 w-8" disabled={saving || !canStepFont(size, 1)} onClick={() => void step(1)}>
        <AArrowUp className="h-4 w-4" />
      </IconButton>
    </div>
  );
}

export interface TransportBarProps {
  project: Project;
  comparing: boolean;
  onComparing: (on: boolean) => void;
  heard: ComparisonAudio;
  onHeard: (a: ComparisonAudio) => void;
}

export function TransportBar({ project, comparing, onComparing, heard, onHeard }: TransportBarProps) {
  const playing = useTransport((s) => s.isPlaying);
  const time = useTransport((s) => s.currentTime);
  const duration = useTransport((s) => s.duration);
  const rate = useTransport((s) => s.playbackRate);
  const compare = canCompare(project);
  const t = transportStore.getState();
  return (
    <div className="flex h-12 shrink-0 items-center gap-2 border-t border-line bg-surface px-3" data-testid="transport">
      <IconButton label="回到开头" className="h-8 w-8" onClick={() => t.seek(0)}>
        <SkipBack className="h-4 w-4" />
      </IconButton>
      <IconButton
        label={playing ? '暂停' : '播放'}
        tooltip={playing ? '暂停 (空格)' : '播放 (空格)'}
        className="h-9 w-9 bg-accent text-white hover:bg-accent-hover hover:text-white"
        onClick={() => t.togglePlaying()}
        data-testid="play-toggle"
      >
        {playing ? <Pause className="h-4 w-4" /> : <Play className="h-4 w-4 translate-x-px" />}
      </IconButton>
      <div className="ml-1 font-mono text-xs tabular-nums" data-testid="transport-time">
        <span className="text-ink">{timecode(time)}</span>
        <span className="text-ink-3"> / {timecode(duration)}</span>
      </div>
      <div className="w-[4.75rem]">
        <Select
          value={String(rate)}
          onValueChange={(v) => t.setPlaybackRate(Number(v))}
          label="播放速度"
          className="h-8 px-2 text-xs"
          options={RATES.map((r) => ({ value: r, label: `${r}×` }))}
        />
      </div>
      <div className="ml-auto flex items-center gap-2">
        {compare && (
          <>
            {comparing && (
              <div className="flex items-center gap-1 text-xs text-ink-2" role="group" aria-label="对比音频">
                <span className="hidden lg:inline">对比音频</span>
                <div className="flex overflow-hidden rounded-lg border border-line-strong">
                  {(['original', 'dubbed'] as const).map((a) => (
                    <button
                      key={a}
                      type="button"
                      aria-pressed={heard === a}
                      data-testid={`compare-audio-${a}`}
                      onClick={() => onHeard(a)}
                      className={cx('px-2 py-1 text-xs', heard === a ? 'bg-accent text-white' : 'text-ink-2 hover:bg-surface-3')}
                    >
                      {a === 'original' ? '原声' : '配音'}
                    </button>
                  ))}
                </div>
              </div>
            )}
            <Tooltip content={comparing ? '退出同步对比' : '同步对比原片和配音效果'}>
              <Button size="sm" variant={comparing ? 'subtle' : 'secondary'} onClick={() => onComparing(!comparing)} data-testid="compare-toggle">
                <Columns2 className="h-4 w-4" />
                {comparing ? '退出对比' : '同步对比'}
              </Button>
            </Tooltip>
          </>
        )}
        <FontButtons project={project} />
      </div>
    </div>
  );
}
