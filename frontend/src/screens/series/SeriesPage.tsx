// The series view: the episodes of the open series in the selected target language, the run
// control (start through the batch settings, pause, continue), the run's progress, the batch
// export and the media-loading dialog of a fresh import.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ArrowLeft, FolderOpen, Layers, Loader2, Pause, Play, RotateCcw, Settings2 } from 'lucide-react';
import { StopSeriesAutoMode, subscribe } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import ThemeToggle from '../../components/ThemeToggle';
import { ServiceModeBadge } from '../../components/ServiceMode';
import { Badge, Button, Dialog, ProgressBar, Tooltip, cx } from '../../components/ui';
import { preTranslationCheck } from '../../lib/preTranslationCheck';
import { showAlert, showConfirm } from '../../stores/dialogStore';
import { useProjectStore } from '../../stores/projectStore';
import { useSeriesStore } from '../../stores/seriesStore';
import type { Project, Series } from '../../types/models';
import { useLanguageNames } from '../dubbing/LanguageBar';
import { SeriesExportMenu } from './SeriesExport';
import { SeriesSettingsDialog } from './SeriesSettingsDialog';
import { openEpisode } from './seriesActions';
import {
  episodeStatusLabel,
  episodeTooltip,
  mediaSummary,
  runState,
  seriesCounts,
  seriesTargetLangs,
  startSeriesRun,
  stepDots,
  stepLabel,
  storedRunParams,
  type MediaSummary,
  type RunParams,
  type StatusTone,
} from './seriesLogic';

const BUSY_STATUSES = ['analyzing', 'dubbing', 'processing'];
const POLL_MS = 3000;

export const toneBadge: Record<StatusTone, 'blue' | 'red' | 'green' | 'grey'> = {
  busy: 'blue',
  failure: 'red',
  done: 'green',
  neutral: 'grey',
};

export const dotClass: Record<string, string> = {
  completed: 'bg-emerald-500',
  processing: 'bg-blue-500 animate-pulse',
  failed: 'bg-red-500',
  pending: 'bg-slate-400/50',
  skipped: 'bg-transparent ring-1 ring-slate-400/60',
};

// The project a row stands for in the selected language.
export function rowProject(
  episode: Project,
  lang: string,
  grid: ReturnType<typeof useSeriesStore.getState>['languageProjects'],
): { project: Project; error?: string; ready: boolean } {
  if (!lang) return { project: episode, ready: true };
  const cell = grid.find((c) => c.episodeId === episode.id && c.language === lang);
  if (cell)
    return {
      project: { ...cell.project, name: cell.project.name || episode.name },
      error: cell.error,
      ready: cell.ready,
    };
  return {
    project: { ...episode, status: 'pending_language', translateStep: 'pending', analysisSteps: {} },
    ready: false,
  };
}

function MediaDialog({
  summary,
  error,
  onClose,
  onBack,
}: {
  summary: MediaSummary;
  error: string;
  onClose: () => void;
  onBack: () => void;
}) {
  const processing = summary.entries.filter((e) => e.state === 'processing');
  const failed = summary.entries.filter((e) => e.state === 'failed');
  const title = error ? '读取分集状态失败' : summary.pending ? '正在加载剧集媒体' : '媒体加载结束，部分视频失败';
  return (
    <Dialog
      open
      title={title}
      icon={<Loader2 className={cx('h-4 w-4 text-accent', summary.pending && 'animate-spin')} />}
      closeDisabled={!error && summary.pending}
      onClose={error ? onBack : onClose}
      testId="series-media-dialog"
      footer={
        error ? (
          <Button onClick={onBack}>返回剧集列表</Button>
        ) : !summary.pending ? (
          <Button onClick={onClose}>关闭</Button>
        ) : undefined
      }
    >
      <div className="space-y-3 text-sm">
        <div className="flex justify-between text-xs text-ink-2">
          <span>
            已处理 {summary.completed + summary.failed}/{summary.total} 集
          </span>
          <span>{summary.percent.toFixed(1)}%</span>
        </div>
        <ProgressBar value={summary.percent} />
        <p className="text-xs text-ink-2">
          {summary.completed} 集完成 · {summary.failed} 集失败 · {summary.waiting} 集等待加载
        </p>
        {processing.map((e) => (
          <div key={e.id} className="flex items-center gap-2 text-xs">
            <span className="min-w-0 flex-1 truncate text-ink">{e.name}</span>
            <span className="text-accent">{e.percent.toFixed(1)}%</span>
            <span className="max-w-[45%] truncate text-ink-3">{e.message}</span>
          </div>
        ))}
        {summary.pending && processing.length === 0 && (
          <p className="text-xs text-ink-3">正在读取分集信息，等待媒体加载进度…</p>
        )}
        {failed.map((e) => (
          <p key={e.id} className="text-xs break-all text-red-600 dark:text-red-400">
            {e.name}：{e.message}
          </p>
        ))}
        <p className="text-[11px] text-ink-3">
          正在读取视频、生成预览和提取音频；进度来自实际处理回调，全部完成后自动关闭。
        </p>
      </div>
    </Dialog>
  );
}

// Scrolls the current episode's row into the middle of the list while the run moves on, but never
// while the user is looking around: not while the pointer is held, nor within 1 s of their own
// scrolling or key navigation.
function useFollowCurrent(listRef: React.RefObject<HTMLDivElement | null>, currentId: string, follow: boolean) {
  const quietUntil = useRef(0);
  const held = useRef(false);
  useEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const touch = () => (quietUntil.current = Date.now() + 1000);
    const keys = (e: KeyboardEvent) => {
      if (['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End', ' '].includes(e.key)) touch();
    };
    const down = () => (held.current = true);
    const up = () => {
      held.current = false;
      touch();
    };
    el.addEventListener('wheel', touch, { passive: true });
    el.addEventListener('touchmove', touch, { passive: true });
    el.addEventListener('scroll', touch, { passive: true });
    el.addEventListener('keydown', keys);
    el.addEventListener('pointerdown', down);
    window.addEventListener('pointerup', up);
    return () => {
      el.removeEventListener('wheel', touch);
      el.removeEventListener('touchmove', touch);
      el.removeEventListener('scroll', touch);
      el.removeEventListener('keydown', keys);
      el.removeEventListener('pointerdown', down);
      window.removeEventListener('pointerup', up);
    };
  }, [listRef]);

  useEffect(() => {
    if (!follow || !currentId) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const attempt = () => {
      const list = listRef.current;
      const row = list?.querySelector<HTMLElement>(`[data-episode-id="${CSS.escape(currentId)}"]`);
      if (!list || !row) return;
      if (held.current || Date.now() < quietUntil.current) {
        timer = setTimeout(attempt, 250);
        return;
      }
      const l = list.getBoundingClientRect();
      const r = row.getBoundingClientRect();
      if (r.top >= l.top && r.bottom <= l.bottom) return;
      const top = list.scrollTop + (r.top - l.top) - (list.clientHeight - r.height) / 2;
      list.scrollTo({ top, behavior: 'smooth' });
      // Our own scroll is not the user's.
      setTimeout(() => (quietUntil.current = 0), 50);
    };
    attempt();
    return () => clearTimeout(timer);
  }, [currentId, follow, listRef]);
}

export default function SeriesPage() {
  const series = useSeriesStore((s) => s.currentSeries);
  if (!series) return null;
  return <SeriesView series={series} />;
}

function SeriesView({ series }: { series: Series }) {
  const episodes = useSeriesStore((s) => s.currentSeriesProjects);
  const grid = useSeriesStore((s) => s.languageProjects);
  const selected = useSeriesStore((s) => s.selectedTargetLang);
  const autoStatus = useSeriesStore((s) => s.autoStatus);
  const storeError = useSeriesStore((s) => s.error);
  const preparation = useProjectStore((s) => s.mediaPreparation);
  const nameOf = useLanguageNames();
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [starting, setStarting] = useState(false);
  const [errorLine, setErrorLine] = useState('');
  const [mediaClosed, setMediaClosed] = useState(false);
  const sawPending = useRef(false);
  const listRef = useRef<HTMLDivElement>(null);

  const id = series.id;
  const withDubbing = !!series.dubbingModel?.trim();
  const langs = useMemo(() => seriesTargetLangs(series, grid, episodes), [series, grid, episodes]);
  const counts = useMemo(() => seriesCounts(series, episodes, grid), [series, episodes, grid]);
  const media = useMemo(() => mediaSummary(series, episodes, preparation), [series, episodes, preparation]);
  const mediaPending = episodes.length > 0 && media.pending;
  const state = runState(autoStatus, series);
  const anyBusy = episodes.some((e) => BUSY_STATUSES.includes(e.status));
  const step = autoStatus?.autoModeStep ?? series.autoModeStep ?? '';
  const currentIndex = autoStatus?.currentEpisodeIndex ?? series.currentEpisodeIndex ?? 0;
  const total = episodes.length;
  const following = (state === 'running' || state === 'pausing') && step !== 'translation';
  const currentId = following ? ((series.projectIds ?? [])[currentIndex] ?? '') : '';

  const reload = useCallback(() => {
    const s = useSeriesStore.getState();
    void s.loadSeriesProjects(id);
    void s.loadAutoStatus(id);
  }, [id]);

  // On opening: the episodes when none are known, the status always.
  useEffect(() => {
    const s = useSeriesStore.getState();
    if (s.currentSeriesProjects.length === 0) void s.loadSeriesProjects(id);
    void s.loadAutoStatus(id);
  }, [id]);

  // The run's status events of this series also bring its episodes up to date.
  useEffect(
    () =>
      subscribe('series:autoStatus', (p) => {
        if ((p as { seriesId?: string })?.seriesId === id) void useSeriesStore.getState().loadSeriesProjects(id);
      }),
    [id],
  );

  const polling = mediaPending || anyBusy || state === 'running' || state === 'pausing' || starting;
  useEffect(() => {
    if (!polling) return;
    const timer = setInterval(reload, POLL_MS);
    return () => clearInterval(timer);
  }, [polling, reload]);

  // When the media stop loading, the episodes are read once more.
  useEffect(() => {
    if (mediaPending) {
      sawPending.current = true;
      return;
    }
    if (sawPending.current && media.completed + media.failed > 0) void useSeriesStore.getState().loadSeriesProjects(id);
  }, [mediaPending]);

  useFollowCurrent(listRef, currentId, following);

  const start = async (params: RunParams, failurePrefix: string) => {
    const before = useSeriesStore.getState().currentSeries ?? series;
    if ((before.serviceMode || 'local').trim().toLowerCase() !== 'local' || params.serviceMode !== 'local') {
      void showAlert('云端项目处理暂未开放');
      return;
    }
    if (params.llmProvider && !(await preTranslationCheck('local', params.llmProvider))) return;
    setSettingsOpen(false);
    setErrorLine('');
    setStarting(true);
    const optimistic: Series = {
      ...before,
      status: 'processing',
      srcLang: params.srcLang,
      tgtLang: params.targets[0] ?? before.tgtLang,
      tgtLangs: params.targets,
      dubbingModel: params.dubbingModel,
      asrProvider: params.asrProvider,
      llmProvider: params.llmProvider,
      speakerNum: params.speakerNum,
    };
    const store = useSeriesStore.getState();
    store.setCurrentSeries(optimistic);
    store.updateSeriesInList(optimistic);
    try {
      await startSeriesRun(id, params);
    } catch (e) {
      const s = useSeriesStore.getState();
      s.setCurrentSeries(before);
      s.updateSeriesInList(before);
      setErrorLine(`${failurePrefix}${errorText(e)}`);
    } finally {
      setStarting(false);
      reload();
    }
  };

  const pause = async () => {
    if (!(await showConfirm('处理会在当前步骤结束后暂停，确定继续吗？'))) return;
    try {
      await StopSeriesAutoMode(id);
      await useSeriesStore.getState().loadAutoStatus(id);
    } catch (e) {
      setErrorLine(`暂停失败：${errorText(e)}`);
    }
  };

  const resume = async () => {
    if (!(await showConfirm('确定从上次停止的位置继续处理吗？'))) return;
    await start(storedRunParams(useSeriesStore.getState().currentSeries ?? series), '继续处理失败：');
  };

  const retry = async () => {
    const text = `有 ${counts.failed} 集失败、${counts.pending} 集待完成，确定继续未完成步骤吗？有效配音将复用，仅等待对齐的分集不会重新配音。`;
    if (!(await showConfirm(text))) return;
    await start(storedRunParams(useSeriesStore.getState().currentSeries ?? series), '重试失败：');
  };

  const open = async (episode: Project) => {
    try {
      await openEpisode(episode.id, selected);
    } catch (e) {
      void showAlert(`打开分集失败：${errorText(e)}`);
    }
  };

  const finished = state === 'completed' || state === 'failed';
  const showPanel = state === 'running' || state === 'pausing' || state === 'paused';
  const batchDisabled = starting || mediaPending || anyBusy || state === 'running' || state === 'pausing';
  const showMedia = storeError !== '' || mediaPending || (sawPending.current && media.failed > 0 && !mediaClosed);

  return (
    <div className="flex h-full flex-col" data-testid="series-page">
      <header className="flex min-h-16 shrink-0 flex-wrap items-center gap-3 border-b border-line bg-surface/80 px-6 py-2 backdrop-blur">
        <Tooltip content="返回项目列表">
          <Button
            variant="ghost"
            size="sm"
            aria-label="返回项目列表"
            onClick={() => useSeriesStore.getState().closeSeries()}
          >
            <ArrowLeft className="h-4 w-4" />
          </Button>
        </Tooltip>
        <Layers className="h-4 w-4 shrink-0 text-accent" />
        <h1 className="max-w-[32ch] min-w-0 truncate text-[15px] font-semibold text-ink" data-testid="series-name">
          {series.name}
        </h1>
        <ServiceModeBadge mode={series.serviceMode} compact />
        <span className="text-xs text-ink-2" data-testid="series-counts">
          {counts.total} 集 · {counts.completed} 已完成
          {counts.failed > 0 ? ` · ${counts.failed} 失败` : ''}
          {counts.pending > 0 ? ` · ${counts.pending} 待完成` : ''}
        </span>
        <div className="ml-auto flex flex-wrap items-center gap-2">
          {state === 'running' && (
            <Button size="sm" onClick={() => void pause()} data-testid="series-pause">
              <Pause className="h-4 w-4" /> 暂停
            </Button>
          )}
          {state === 'pausing' && (
            <Badge tone="amber">
              <Loader2 className="h-3 w-3 animate-spin" /> 正在暂停
            </Badge>
          )}
          {state === 'paused' && (
            <Button size="sm" onClick={() => void resume()} data-testid="series-resume" disabled={starting}>
              <Play className="h-4 w-4" /> 继续
            </Button>
          )}
          {finished && counts.failed + counts.pending > 0 && (
            <Button size="sm" onClick={() => void retry()} data-testid="series-retry" disabled={starting}>
              <RotateCcw className="h-4 w-4" /> 继续未完成分集
            </Button>
          )}
          <Tooltip content={mediaPending ? '正在准备分集媒体，请等待全部分集准备完成' : '批量处理'}>
            <span className={cx('inline-flex', batchDisabled && 'cursor-not-allowed')}>
              <Button
                size="sm"
                variant="primary"
                disabled={batchDisabled}
                onClick={() => setSettingsOpen(true)}
                data-testid="series-batch"
              >
                <Settings2 className="h-4 w-4" /> 批量处理
              </Button>
            </span>
          </Tooltip>
          <SeriesExportMenu seriesId={id} />
          <ThemeToggle />
        </div>
      </header>

      <main className="flex min-h-0 flex-1 flex-col gap-3 px-6 py-4">
        {errorLine && (
          <p
            className="rounded-lg bg-red-500/10 px-3 py-2 text-xs text-red-600 dark:text-red-400"
            data-testid="series-error"
          >
            {errorLine}
          </p>
        )}
        {langs.length > 0 && (
          <div className="flex flex-wrap items-center gap-2" role="tablist" aria-label="目标语种">
            <span className="text-xs text-ink-3">目标语种（{langs.length}）</span>
            {langs.map((l) => (
              <Tooltip key={l} content={`查看${nameOf(l)}分集`}>
                <button
                  type="button"
                  role="tab"
                  aria-selected={selected === l}
                  data-testid={`series-lang-${l}`}
                  onClick={() => useSeriesStore.getState().setSelectedTargetLang(l)}
                  className={cx(
                    'rounded-full border px-3 py-1 text-xs transition-colors',
                    selected === l
                      ? 'border-accent bg-accent-soft text-ink'
                      : 'border-line text-ink-2 hover:bg-surface-3',
                  )}
                >
                  {nameOf(l)}
                </button>
              </Tooltip>
            ))}
          </div>
        )}
        {finished && (
          <p className="text-xs text-ink-2" data-testid="series-finished">
            连续处理结束：{counts.completed} 集完成
            {counts.failed > 0 ? `，${counts.failed} 集失败` : ''}
            {counts.pending > 0 ? `，${counts.pending} 集待完成` : ''}
            {counts.failed + counts.pending > 0 ? '（可点击“继续未完成分集”）' : ''}
          </p>
        )}
        {showPanel && (
          <section className="space-y-2 rounded-xl border border-line bg-surface p-3" data-testid="series-progress">
            <div className="flex flex-wrap items-center gap-2 text-xs">
              <span className="text-ink">
                {state === 'pausing' ? '正在暂停，等待已提交任务结束 · ' : state === 'paused' ? '已暂停 · ' : ''}
                {step === 'translation'
                  ? '当前：多集并行翻译'
                  : `当前：第 ${Math.min(currentIndex + 1, Math.max(total, 1))} 集（共 ${total} 集）`}
                {step ? ` · ${stepLabel(step)}` : ''}
              </span>
              <span className="ml-auto text-ink-2">
                全剧：{counts.completed} 完成 · {counts.failed} 失败 · {counts.pending} 待完成
              </span>
            </div>
            <ProgressBar value={total ? ((counts.completed + counts.failed) / total) * 100 : 0} />
            {(autoStatus?.autoModeError || series.autoModeError) && (
              <p className="text-xs text-amber-600 dark:text-amber-400">
                {autoStatus?.autoModeError || series.autoModeError}
              </p>
            )}
          </section>
        )}

        <div
          ref={listRef}
          tabIndex={-1}
          className="min-h-0 flex-1 overflow-y-auto rounded-xl border border-line bg-surface"
          data-testid="series-episodes"
        >
          {episodes.length === 0 ? (
            <p className="py-14 text-center text-sm text-ink-3">该剧集没有可用分集</p>
          ) : (
            <ul className="divide-y divide-line">
              {episodes.map((episode, i) => {
                const row = rowProject(episode, selected, grid);
                const label = episodeStatusLabel(row.project, row.error, withDubbing);
                const dots = stepDots(row.project, withDubbing);
                const current = following && i === currentIndex;
                const duration = Math.round(episode.duration || 0);
                return (
                  <li
                    key={episode.id}
                    data-episode-id={episode.id}
                    data-testid="series-episode"
                    data-label={label.label}
                    className={cx('flex items-center gap-3 px-4 py-2.5', current && 'bg-accent-soft/60')}
                  >
                    <span className="w-8 shrink-0 text-right font-mono text-xs text-ink-3">{i + 1}</span>
                    <Tooltip
                      content={<span className="whitespace-pre-line">{episodeTooltip(row.project, label.label)}</span>}
                    >
                      <span className="min-w-0 flex-1 truncate text-sm text-ink">{episode.name}</span>
                    </Tooltip>
                    <span className="w-20 shrink-0 text-xs text-ink-3">
                      {duration > 0 ? `${duration} 秒` : '媒体准备中'}
                    </span>
                    <span className="hidden shrink-0 items-center gap-2 md:flex" aria-label="处理步骤">
                      {dots.map((d) => (
                        <Tooltip key={d.name} content={`${d.name}：${d.word}`}>
                          <span className="flex items-center gap-1 text-[11px] text-ink-3">
                            <span className={cx('h-2 w-2 rounded-full', dotClass[d.status] ?? dotClass.pending)} />
                            {d.name}
                          </span>
                        </Tooltip>
                      ))}
                    </span>
                    <span className="flex w-64 shrink-0 items-center justify-end gap-1.5">
                      {current && <Badge tone="blue">当前处理</Badge>}
                      <Badge tone={toneBadge[label.tone]} className="max-w-[11rem] truncate">
                        <span className="truncate" data-testid="series-episode-status">
                          {label.label}
                        </span>
                      </Badge>
                    </span>
                    <Button
                      size="sm"
                      variant="ghost"
                      title={selected && !row.ready ? '该语种尚未生成，先打开原片查看' : '打开当前语种分集'}
                      onClick={() => void open(episode)}
                    >
                      <FolderOpen className="h-4 w-4" /> 打开
                    </Button>
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      </main>

      <SeriesSettingsDialog
        open={settingsOpen}
        series={series}
        onClose={() => setSettingsOpen(false)}
        onStart={(params) => void start(params, '启动失败：')}
      />
      {showMedia && (
        <MediaDialog
          summary={media}
          error={storeError}
          onClose={() => setMediaClosed(true)}
          onBack={() => useSeriesStore.getState().closeSeries()}
        />
      )}
    </div>
  );
}
