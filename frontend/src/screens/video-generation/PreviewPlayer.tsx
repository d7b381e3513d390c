// The preview of the last step: one continuous video (the final one, else the review preview) or the
// scenes' own clips one after another, with the subtitle time table that positions and plays scenes.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Play } from 'lucide-react';
import type { GenerationProject, GenerationScene } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { Button, IconButton, cx } from '../../components/ui';
import { toast } from '../../lib/toast';
import { clockText, nextSceneWithClip, orderedScenes, sceneAt, sceneStopAt, twoDigits } from './generationLogic';

type Mode = 'idle' | 'continuous' | 'single';

export default function PreviewPlayer({
  project,
  continuousUrl,
  clipUrls,
  children,
}: {
  project: GenerationProject;
  continuousUrl: string;
  clipUrls: Record<string, string>;
  children?: ReactNode;
}) {
  const scenes = orderedScenes(project);
  const [selected, setSelected] = useState(0);
  const video = useRef<HTMLVideoElement>(null);
  const mode = useRef<Mode>('idle');
  const stopAt = useRef<number | null>(null);
  // What to do once the newly set source has loaded.
  const pending = useRef<{ time: number; play: boolean } | null>(null);
  const rows = useRef<(HTMLTableRowElement | null)[]>([]);

  const index = Math.min(selected, Math.max(0, scenes.length - 1));
  const scene: GenerationScene | undefined = scenes[index];
  const continuous = !!continuousUrl;
  const source = continuous ? continuousUrl : scene ? (clipUrls[scene.id] ?? '') : '';
  const preload = !continuous ? nextSceneWithClip(scenes, index, clipUrls) : undefined;

  // Only the table scrolls to keep the selected row in view, never the page around it.
  const table = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const row = rows.current[index];
    const box = table.current;
    if (!row || !box) return;
    const head = box.querySelector('thead')?.getBoundingClientRect().height ?? 0;
    const top = row.offsetTop - head;
    const bottom = row.offsetTop + row.offsetHeight;
    if (top < box.scrollTop) box.scrollTo({ top, behavior: 'smooth' });
    else if (bottom > box.scrollTop + box.clientHeight)
      box.scrollTo({ top: bottom - box.clientHeight, behavior: 'smooth' });
  }, [index]);

  const play = (v: HTMLVideoElement) => {
    v.play().catch((e) => {
      mode.current = 'idle';
      toast.error(errorText(e));
    });
  };

  // Positions the player (and plays) now, or once the source that is being switched to has loaded.
  const position = (time: number, playIt: boolean, sourceChanges: boolean) => {
    const v = video.current;
    if (!v) return;
    if (sourceChanges) {
      pending.current = { time, play: playIt };
      return;
    }
    v.currentTime = time;
    if (playIt) play(v);
    else v.pause();
  };

  const selectScene = (i: number, playIt: boolean, playMode: Mode) => {
    const target = scenes[i];
    if (!target) return;
    const changes = !continuous && (clipUrls[target.id] ?? '') !== source;
    mode.current = playIt ? playMode : 'idle';
    stopAt.current = playIt && playMode === 'single' && continuous ? sceneStopAt(target) : null;
    setSelected(i);
    position(continuous ? target.startTime : 0, playIt, changes);
  };

  const playOnward = () => {
    const v = video.current;
    if (!v || !scene) return;
    stopAt.current = null;
    mode.current = 'continuous';
    if (continuous) {
      if (v.currentTime >= scene.endTime || v.currentTime < scene.startTime - 0.05) v.currentTime = scene.startTime;
      play(v);
    } else {
      play(v);
    }
  };

  const onLoaded = () => {
    const v = video.current;
    const p = pending.current;
    if (!v || !p) return;
    pending.current = null;
    v.currentTime = p.time;
    if (p.play) play(v);
  };

  const onTime = () => {
    const v = video.current;
    if (!v) return;
    if (stopAt.current !== null && v.currentTime >= stopAt.current) {
      v.pause();
      stopAt.current = null;
      mode.current = 'idle';
      return;
    }
    if (continuous && mode.current === 'continuous') {
      const at = sceneAt(scenes, v.currentTime);
      if (at) {
        const i = scenes.indexOf(at);
        if (i !== index) setSelected(i);
      }
    }
  };

  // The time update event comes only a few times a second: a scene played alone is watched per frame.
  useEffect(() => {
    let frame = 0;
    const tick = () => {
      if (stopAt.current !== null) onTime();
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  });

  const onEnded = () => {
    if (continuous || mode.current !== 'continuous') {
      mode.current = 'idle';
      return;
    }
    const next = nextSceneWithClip(scenes, index, clipUrls);
    if (!next) {
      mode.current = 'idle';
      return;
    }
    selectScene(scenes.indexOf(next), true, 'continuous');
  };

  if (scenes.length === 0) {
    return (
      <div
        className="rounded-xl border border-line bg-surface-2 p-6 text-center text-sm text-ink-3"
        data-testid="preview-player"
      >
        暂无可预览镜头
        {children}
      </div>
    );
  }

  return (
    <div className="grid items-start gap-4 xl:grid-cols-[minmax(0,3fr)_minmax(0,2fr)]" data-testid="preview-player">
      <div className="rounded-xl border border-line bg-surface-2 p-4">
        <div className="mb-3 flex flex-wrap items-center gap-3">
          <h4 className="text-sm font-semibold text-ink">成片预览</h4>
          <span className="text-xs text-ink-3 tabular-nums" data-testid="preview-current">
            当前镜头 {twoDigits(index + 1)} · {clockText(scene.startTime)} - {clockText(scene.endTime)}
          </span>
          <Button size="sm" variant="primary" className="ml-auto" disabled={!source} onClick={playOnward}>
            <Play className="h-3.5 w-3.5" aria-hidden="true" />
            连续播放
          </Button>
        </div>
        <div className="relative aspect-video overflow-hidden rounded-lg bg-black">
          {source ? (
            <video
              ref={video}
              src={source}
              controls
              className="h-full w-full"
              data-testid="preview-video"
              onLoadedMetadata={onLoaded}
              onTimeUpdate={onTime}
              onEnded={onEnded}
            />
          ) : (
            <div className="flex h-full items-center justify-center text-sm text-white/70">
              {scene.renderStatus === 'running' && project.status === 'running'
                ? '当前镜头正在生成'
                : '当前镜头尚无预览视频'}
            </div>
          )}
          {preload && <video src={clipUrls[preload.id]} muted preload="auto" className="hidden" aria-hidden="true" />}
        </div>
        {children}
      </div>
      <div className="rounded-xl border border-line bg-surface-2">
        <div className="border-b border-line px-4 py-3">
          <h4 className="text-sm font-semibold text-ink">字幕时间表</h4>
          <p className="text-xs text-ink-3">点击行定位视频；播放按钮仅播放该时间段。</p>
        </div>
        <div ref={table} className="relative max-h-[28rem] overflow-y-auto">
          <table className="w-full table-fixed text-left text-xs">
            <thead className="sticky top-0 bg-surface-2 text-ink-3">
              <tr>
                <th className="w-12 px-2 py-2 font-medium">播放</th>
                <th className="w-20 px-2 py-2 font-medium">时间</th>
                <th className="px-3 py-2 font-medium">镜头描述</th>
                <th className="px-3 py-2 font-medium">字幕</th>
              </tr>
            </thead>
            <tbody>
              {scenes.map((s, i) => {
                const subtitle = s.subtitleText || s.narration || '暂无字幕';
                return (
                  <tr
                    key={s.id}
                    ref={(el) => {
                      rows.current[i] = el;
                    }}
                    data-testid="timetable-row"
                    aria-selected={i === index}
                    onClick={() => selectScene(i, false, 'idle')}
                    className={cx(
                      'cursor-pointer border-t border-line align-top',
                      i === index ? 'bg-accent-soft' : 'hover:bg-surface-3/60',
                    )}
                  >
                    <td className="px-2 py-2">
                      <IconButton
                        label="播放当前镜头"
                        className="h-7 w-7"
                        disabled={!(continuous || clipUrls[s.id])}
                        onClick={(e) => {
                          e.stopPropagation();
                          selectScene(i, true, 'single');
                        }}
                      >
                        <Play className="h-3.5 w-3.5" />
                      </IconButton>
                    </td>
                    <td className="px-2 py-2 text-ink-2 tabular-nums">
                      <div>{clockText(s.startTime)}</div>
                      <div className="text-ink-3">{clockText(s.endTime)}</div>
                    </td>
                    <td className="px-3 py-2">
                      <div className="font-medium text-ink">镜头 {twoDigits(s.orderIndex + 1)}</div>
                      <div className="line-clamp-2 text-ink-3">{s.visualPrompt || '暂无镜头描述'}</div>
                    </td>
                    <td className="px-3 py-2 text-ink" title={subtitle}>
                      <div className="line-clamp-3">{subtitle}</div>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      </div>
    </div>
  );
}
