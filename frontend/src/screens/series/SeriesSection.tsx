// The translation home's series part: import of a folder as a new series, and the table of series
// with their status, opening and deletion.
import { useEffect, useState } from 'react';
import { FolderCog, Layers, Trash2 } from 'lucide-react';
import { BatchImportSeries, subscribe } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { ServiceModeBadge } from '../../components/ServiceMode';
import { Badge, Button, IconButton } from '../../components/ui';
import { showAlert } from '../../stores/dialogStore';
import { useSeriesStore } from '../../stores/seriesStore';
import type { Series } from '../../types/models';
import { useLanguageNames } from '../dubbing/LanguageBar';
import { deleteSeries } from './seriesActions';
import { formatHMS, formatLocalTime, seriesStatusLabel, tableStatus, withoutCode } from './seriesLogic';

const STATUS_TONES: Record<string, 'grey' | 'blue' | 'amber' | 'green' | 'red'> = {
  created: 'grey',
  processing: 'blue',
  pausing: 'amber',
  paused: 'amber',
  completed: 'green',
  partial_failed: 'amber',
  failed: 'red',
};

const RELOAD_DELAY_MS = 300;

// "新增剧集": the folder dialog names the series after the folder.
export function useSeriesImport() {
  const [importing, setImporting] = useState(false);
  const importSeries = async () => {
    setImporting(true);
    try {
      const series = await BatchImportSeries('');
      const store = useSeriesStore.getState();
      await store.loadSeriesList();
      store.openSeries(series);
    } catch (e) {
      const text = errorText(e);
      if (!text.includes('no directory selected')) void showAlert(`新增剧集失败：${withoutCode(text)}`);
    } finally {
      setImporting(false);
    }
  };
  return { importing, importSeries };
}

export function SeriesSection() {
  const list = useSeriesStore((s) => s.seriesList);
  const nameOf = useLanguageNames();

  useEffect(() => {
    void useSeriesStore.getState().loadSeriesList();
  }, []);

  // A status change of any episode of a listed series reloads the table once the events settle.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const off = subscribe('project:status', (p) => {
      const projectId = (p as { projectId?: string })?.projectId;
      if (!projectId) return;
      const listed = useSeriesStore.getState().seriesList.some((s) => (s.projectIds ?? []).includes(projectId));
      if (!listed) return;
      clearTimeout(timer);
      timer = setTimeout(() => void useSeriesStore.getState().loadSeriesList(), RELOAD_DELAY_MS);
    });
    return () => {
      off();
      clearTimeout(timer);
    };
  }, []);

  if (list.length === 0) return null;

  const open = (s: Series) => useSeriesStore.getState().openSeries(s);
  const languages = (s: Series) => {
    const targets = s.tgtLangs?.length ? s.tgtLangs : s.tgtLang ? [s.tgtLang] : [];
    if (!s.srcLang && targets.length === 0) return '-';
    return `${s.srcLang ? nameOf(s.srcLang) : '-'} → ${targets.length ? targets.map(nameOf).join('、') : '-'}`;
  };

  return (
    <section className="mt-10" data-testid="series-section">
      <div className="mb-4 flex items-center gap-2">
        <Layers className="h-4 w-4 text-accent" />
        <h2 className="text-[15px] font-semibold text-ink">剧集管理</h2>
      </div>
      <div className="overflow-x-auto rounded-2xl border border-line bg-surface shadow-card">
        <table className="w-full min-w-[52rem] text-left text-sm">
          <thead className="border-b border-line text-xs text-ink-3">
            <tr>
              {['剧名', '集数', '总时长', '语言', '状态', '创建时间', '操作'].map((h) => (
                <th key={h} className="px-4 py-2.5 font-medium whitespace-nowrap">
                  {h}
                </th>
              ))}
            </tr>
          </thead>
          <tbody className="divide-y divide-line">
            {list.map((s) => {
              const status = tableStatus(s);
              return (
                <tr key={s.id} data-testid="series-row" onDoubleClick={() => open(s)} className="hover:bg-surface-2">
                  <td className="px-4 py-2.5">
                    <div className="flex min-w-0 items-center gap-2">
                      <span className="max-w-[18rem] truncate font-medium text-ink">{s.name}</span>
                      <ServiceModeBadge mode={s.serviceMode} compact />
                    </div>
                  </td>
                  <td className="px-4 py-2.5 whitespace-nowrap text-ink-2">{(s.projectIds ?? []).length} 集</td>
                  <td className="px-4 py-2.5 font-mono text-xs whitespace-nowrap text-ink-2">
                    {formatHMS(s.totalDuration)}
                  </td>
                  <td className="px-4 py-2.5 text-xs text-ink-2">{languages(s)}</td>
                  <td className="px-4 py-2.5 whitespace-nowrap">
                    <Badge tone={STATUS_TONES[status] ?? 'grey'}>
                      <span data-testid="series-row-status">{seriesStatusLabel(status)}</span>
                    </Badge>
                  </td>
                  <td className="px-4 py-2.5 font-mono text-xs whitespace-nowrap text-ink-3">
                    {formatLocalTime(s.createdAt)}
                  </td>
                  <td className="px-4 py-2.5">
                    <div className="flex items-center gap-1 whitespace-nowrap">
                      <Button size="sm" variant="ghost" onClick={() => open(s)} data-testid="series-manage">
                        <FolderCog className="h-4 w-4" /> 管理分集
                      </Button>
                      <Button size="sm" variant="ghost" onClick={() => open(s)}>
                        批量导出
                      </Button>
                      <IconButton
                        label="删除剧集"
                        className="h-8 w-8 hover:text-red-600"
                        onClick={() => void deleteSeries(s)}
                      >
                        <Trash2 className="h-4 w-4" />
                      </IconButton>
                    </div>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    </section>
  );
}
