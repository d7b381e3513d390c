// The batch export of a series: the "批量导出" menu, and (mounted once by the frame, so an export
// is followed whichever screen is shown) the progress and result dialogs fed by the series export
// events.
import { useEffect } from 'react';
import { ChevronDown, Download, FolderOpen, PackageCheck } from 'lucide-react';
import { ExportSeries, GetSeriesLanguageProjects, OpenFolder, subscribe } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import type { ExportOptions } from '../../bridge/exportMethods';
import type {
  SeriesExportDoneEvent,
  SeriesExportItem,
  SeriesExportProgressEvent,
  SeriesExportStartEvent,
} from '../../bridge/seriesMethods';
import { Button, Dialog, Menu, MenuItem, MenuLabel, ProgressBar, cx } from '../../components/ui';
import { showAlert, showConfirm } from '../../stores/dialogStore';
import { useSeriesExportStore } from '../../stores/seriesExportStore';
import { useSeriesStore } from '../../stores/seriesStore';
import type { SeriesLanguageProject } from '../../types/models';
import { useLanguageNames } from '../dubbing/LanguageBar';
import { episodeExportLabel, seriesRedubQuestion } from './seriesLogic';

export function seriesExportOptions(useOriginalAudio: boolean): ExportOptions {
  return {
    format: 'mp4',
    burnSubtitle: true,
    useOriginalAudio,
    exportSubtitleFile: true,
    subtitleStyle: {
      fontFamily: 'Arial',
      fontSize: 24,
      color: '#ffffff',
      backgroundColor: '#000000',
      position: 'bottom',
      alignment: 'center',
    },
    videoCodec: '',
    audioCodec: '',
    quality: 0,
    outputPath: '',
  };
}

// A dubbed batch export of episodes with lines edited since their dubbing goes on only on a yes.
// The grid is read afresh; when it cannot be read the one on screen answers.
async function confirmRedub(seriesId: string, nameOf: (code: string) => string): Promise<boolean> {
  let cells: SeriesLanguageProject[];
  try {
    cells = (await GetSeriesLanguageProjects(seriesId)) ?? [];
  } catch (e) {
    console.warn('[SeriesExport] language projects unavailable:', e);
    const shown = useSeriesStore.getState();
    cells = shown.currentSeries?.id === seriesId ? shown.languageProjects : [];
  }
  const question = seriesRedubQuestion(cells, nameOf);
  return !question || showConfirm(question, { refuseByDefault: true });
}

export async function exportSeries(
  seriesId: string,
  useOriginalAudio: boolean,
  nameOf: (code: string) => string = (code) => code,
): Promise<void> {
  if (useSeriesExportStore.getState().phase !== 'idle') return;
  if (!useOriginalAudio && !(await confirmRedub(seriesId, nameOf))) return;
  const store = useSeriesExportStore.getState();
  if (!store.begin(seriesId)) return;
  try {
    await ExportSeries(seriesId, seriesExportOptions(useOriginalAudio));
  } catch (e) {
    useSeriesExportStore.getState().finish(seriesId);
    const text = errorText(e);
    if (!text.includes('未选择导出目录')) void showAlert(`批量导出失败：${text}`);
  }
}

export function SeriesExportMenu({ seriesId }: { seriesId: string }) {
  const busy = useSeriesExportStore((s) => s.phase !== 'idle');
  const nameOf = useLanguageNames();
  return (
    <Menu
      label="批量导出"
      testId="series-export-menu"
      trigger={
        <Button size="sm" disabled={busy} data-testid="series-export">
          <Download className="h-4 w-4" /> 批量导出 <ChevronDown className="h-3.5 w-3.5" />
        </Button>
      }
    >
      <MenuLabel className="text-[11px] text-ink-3">导出全部语种，并同时保存字幕文件</MenuLabel>
      <MenuItem onSelect={() => void exportSeries(seriesId, false, nameOf)}>配音视频 + 视频字幕</MenuItem>
      <MenuItem onSelect={() => void exportSeries(seriesId, true, nameOf)}>原声 + 视频字幕（没有配音）</MenuItem>
    </Menu>
  );
}

const STATE_WORDS: Record<string, string> = {
  pending: '等待导出',
  exporting: '正在导出',
  completed: '导出成功',
  failed: '导出失败',
};

function ItemList({ items, testId }: { items: SeriesExportItem[]; testId: string }) {
  return (
    <ul className="max-h-56 space-y-1 overflow-y-auto rounded-lg border border-line p-2 text-xs" data-testid={testId}>
      {items.map((item) => (
        <li key={item.index} data-testid="series-export-item" data-status={item.status}>
          <div className="flex items-center gap-2">
            <span className="min-w-0 flex-1 truncate text-ink">
              {episodeExportLabel(item.episodeName, item.episodeNumber)} · {item.lang}
            </span>
            <span
              className={cx(
                'shrink-0',
                item.status === 'completed' && 'text-emerald-600 dark:text-emerald-400',
                item.status === 'failed' && 'text-red-600 dark:text-red-400',
                item.status === 'exporting' && 'text-accent',
                item.status === 'pending' && 'text-ink-3',
              )}
            >
              {STATE_WORDS[item.status] ?? item.status}
            </span>
          </div>
          {item.error && <p className="mt-0.5 break-all text-red-600 dark:text-red-400">{item.error}</p>}
        </li>
      ))}
    </ul>
  );
}

function ProgressDialog() {
  const phase = useSeriesExportStore((s) => s.phase);
  const progress = useSeriesExportStore((s) => s.progress);
  const percent = useSeriesExportStore((s) => s.percent);
  const items = useSeriesExportStore((s) => s.items);
  const choosing = phase === 'choosing';
  const total = progress?.totalCount ?? items.length;
  const label = progress?.item ? episodeExportLabel(progress.item.episodeName, progress.item.episodeNumber) : '';
  return (
    <Dialog
      open={phase !== 'idle'}
      title={choosing ? '请选择导出文件夹' : '正在批量导出'}
      icon={<Download className="h-4 w-4 text-accent" />}
      closeDisabled
      testId="series-export-progress"
      footer={
        <p className="mr-auto text-[11px] text-ink-3">
          {choosing ? '可在目录选择窗口取消本次导出。' : '导出完成后可打开输出文件夹，请勿关闭软件。'}
        </p>
      }
    >
      {progress && (
        <div className="space-y-3 text-sm">
          <p className="text-ink-2">
            当前视频 {progress.current}/{progress.totalCount}
            {progress.lang ? ` · ${progress.lang}` : ''}
          </p>
          <p className="text-ink">{label ? `正在导出${label}的视频` : '正在准备导出任务'}</p>
          <div className="space-y-1">
            <div className="flex justify-between text-xs text-ink-2">
              <span>总进度</span>
              <span data-testid="series-export-percent">{percent.toFixed(1)}%</span>
            </div>
            <ProgressBar value={percent} />
          </div>
          <p className="text-xs text-ink-3">
            {progress.message}
            {progress.itemPercent > 0 ? ` · 当前视频 ${progress.itemPercent}%` : ''}
          </p>
          <p className="text-xs text-ink-2">
            {progress.completedCount} 完成 · {progress.failedCount} 失败 · 共 {total} 个视频
          </p>
          {phase === 'exporting' && (
            <div className="space-y-1">
              <p className="text-xs font-medium text-ink-2">逐集导出结果</p>
              {items.length === 0 ? (
                <p className="text-xs text-ink-3">正在准备导出清单…</p>
              ) : (
                <ItemList items={items} testId="series-export-items" />
              )}
            </div>
          )}
        </div>
      )}
    </Dialog>
  );
}

function ResultDialog() {
  const summary = useSeriesExportStore((s) => s.summary);
  const items = useSeriesExportStore((s) => s.items);
  const dismiss = useSeriesExportStore((s) => s.dismissResult);
  if (!summary) return null;
  const failed = summary.failedCount > 0;
  const openDir = async () => {
    try {
      await OpenFolder(summary.exportDir);
    } catch (e) {
      void showAlert(`打开导出目录失败：${errorText(e)}`);
    }
  };
  return (
    <Dialog
      open
      onClose={dismiss}
      title={failed ? '批量导出结束（有失败项）' : '批量导出完成！'}
      icon={<PackageCheck className={cx('h-4 w-4', failed ? 'text-amber-500' : 'text-emerald-500')} />}
      testId="series-export-result"
      footer={
        <>
          <Button variant="ghost" onClick={dismiss}>
            关闭
          </Button>
          <Button variant="primary" onClick={() => void openDir()}>
            <FolderOpen className="h-4 w-4" /> 打开导出目录
          </Button>
        </>
      }
    >
      <div className="space-y-3 text-sm">
        <p className="text-ink" data-testid="series-export-counts">
          {summary.completedCount} 成功 · {summary.failedCount} 失败 · 共 {summary.totalCount} 个视频
        </p>
        <p className="text-xs break-all text-ink-3">导出目录：{summary.exportDir}</p>
        {items.length > 0 ? (
          <ItemList items={items} testId="series-export-result-items" />
        ) : (
          (summary.errors ?? []).map((line, i) => (
            <p key={i} className="text-xs break-all text-red-600 dark:text-red-400">
              {line}
            </p>
          ))
        )}
        {failed && (
          <p className="text-xs text-amber-600 dark:text-amber-400">
            成功的视频已保留。请查看失败原因；缺少配音的分集需要先补配，再重新导出。
          </p>
        )}
      </div>
    </Dialog>
  );
}

// Mounted once by the frame: the events drive the store, the dialogs show it.
export function SeriesExportHost() {
  useEffect(() => {
    const store = () => useSeriesExportStore.getState();
    const offs = [
      subscribe('series:exportStart', (p) => {
        const ev = p as SeriesExportStartEvent;
        if (ev?.seriesId) store().start(ev.seriesId, ev.totalCount, ev.items ?? [], ev.exportDir);
      }),
      subscribe('series:exportProgress', (p) => {
        const ev = p as SeriesExportProgressEvent;
        if (ev?.seriesId) store().update(ev);
      }),
      subscribe('series:exportDone', (p) => {
        const ev = p as SeriesExportDoneEvent;
        if (ev?.seriesId) store().complete(ev);
      }),
    ];
    return () => offs.forEach((off) => off());
  }, []);
  return (
    <>
      <ProgressDialog />
      <ResultDialog />
    </>
  );
}
