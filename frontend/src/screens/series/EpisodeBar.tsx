// The bar the editor shows over an episode of the open series: back to the series, the series'
// languages, the previous and next episode and the whole episode list.
import { useEffect, useMemo, useState } from 'react';
import { ChevronLeft, ChevronRight, Layers, ListVideo } from 'lucide-react';
import { Button, Tooltip, cx } from '../../components/ui';
import { useProjectStore } from '../../stores/projectStore';
import { useSeriesStore } from '../../stores/seriesStore';
import type { Project } from '../../types/models';
import { useLanguageNames } from '../dubbing/LanguageBar';
import { dotClass, rowProject, toneBadge } from './SeriesPage';
import { openEpisode, saveOpenProject } from './seriesActions';
import { episodeStatusLabel, episodeTooltip, seriesTargetLangs } from './seriesLogic';
import { showAlert } from '../../stores/dialogStore';

const POLL_MS = 3000;

const toneText: Record<string, string> = {
  blue: 'text-blue-600 dark:text-blue-400',
  red: 'text-red-600 dark:text-red-400',
  green: 'text-emerald-600 dark:text-emerald-400',
  grey: 'text-ink-3',
};

export function EpisodeBar({ project }: { project: Project }) {
  const series = useSeriesStore((s) => s.currentSeries);
  const episodes = useSeriesStore((s) => s.currentSeriesProjects);
  const grid = useSeriesStore((s) => s.languageProjects);
  const selected = useSeriesStore((s) => s.selectedTargetLang);
  const nameOf = useLanguageNames();
  const [switching, setSwitching] = useState(false);
  const seriesId = series?.id ?? '';

  useEffect(() => {
    if (!seriesId) return;
    const load = () => void useSeriesStore.getState().loadSeriesProjects(seriesId);
    if (useSeriesStore.getState().currentSeriesProjects.length === 0) load();
    const timer = setInterval(load, POLL_MS);
    return () => clearInterval(timer);
  }, [seriesId]);

  const langs = useMemo(() => seriesTargetLangs(series, grid, episodes), [series, grid, episodes]);
  if (!series) return null;

  const episodeId = project.isLangChild && project.parentId ? project.parentId : project.id;
  const position = episodes.findIndex((e) => e.id === episodeId);
  const cell = grid.find((c) => c.episodeId === episodeId && c.language === selected);
  const notReady = !!selected && !!cell && !cell.ready;
  const otherLanguage = project.isLangChild && !!selected && project.tgtLang !== selected;
  const withDubbing = !!series.dubbingModel?.trim();

  const back = async () => {
    try {
      await saveOpenProject();
      useProjectStore.getState().closeProject();
    } catch (e) {
      console.error('saving the episode failed:', e);
      void showAlert('保存当前分集失败，请保存后再返回剧集。');
    }
  };

  const switchTo = async (targetEpisode: string, lang: string) => {
    const openLang = project.isLangChild ? project.tgtLang : '';
    if (
      targetEpisode === episodeId &&
      (lang === openLang || (!project.isLangChild && !langHasProject(targetEpisode, lang)))
    )
      return;
    setSwitching(true);
    try {
      await saveOpenProject();
      await openEpisode(targetEpisode, lang);
    } catch (e) {
      console.error('switching episodes failed:', e);
      void showAlert('切换失败，请手动保存后重试');
    } finally {
      setSwitching(false);
    }
  };

  const langHasProject = (epId: string, lang: string) => {
    const ep = episodes.find((e) => e.id === epId);
    return !!ep?.langChildren?.some((c) => c.lang === lang);
  };

  const chooseLang = (lang: string) => {
    useSeriesStore.getState().setSelectedTargetLang(lang);
    void switchTo(episodeId, lang);
  };

  return (
    <div
      data-top-bar
      className="flex shrink-0 flex-col gap-1.5 border-b border-line bg-surface-2 px-3 py-2"
      data-testid="episode-bar"
    >
      <div className="flex flex-wrap items-center gap-2 text-xs">
        <Button size="sm" variant="ghost" onClick={() => void back()} data-testid="episode-back">
          <Layers className="h-4 w-4" /> 返回剧集
        </Button>
        <span className="max-w-[20ch] truncate font-medium text-ink">{series.name}</span>
        {langs.length > 0 && (
          <div className="flex items-center gap-1" role="tablist" aria-label="目标语种">
            {langs.map((l) => (
              <button
                key={l}
                type="button"
                role="tab"
                aria-selected={selected === l}
                disabled={switching}
                onClick={() => chooseLang(l)}
                className={cx(
                  'rounded-full border px-2.5 py-0.5 text-[11px]',
                  selected === l
                    ? 'border-accent bg-accent-soft text-ink'
                    : 'border-line text-ink-2 hover:bg-surface-3',
                )}
              >
                {nameOf(l)}
              </button>
            ))}
          </div>
        )}
        {notReady && <span className="text-amber-600 dark:text-amber-400">该语种尚未生成，当前查看原片。</span>}
        {!notReady && otherLanguage && (
          <span className="text-amber-600 dark:text-amber-400">
            当前预览：{nameOf(project.tgtLang)}；请选择可打开的分集。
          </span>
        )}
        <div className="ml-auto flex items-center gap-1">
          <Button
            size="sm"
            variant="ghost"
            disabled={switching || position <= 0}
            onClick={() => void switchTo(episodes[position - 1].id, selected)}
          >
            <ChevronLeft className="h-4 w-4" /> 上一集
          </Button>
          <span className="font-mono text-ink-2" data-testid="episode-position">
            {position >= 0 ? position + 1 : '-'} / {episodes.length}
          </span>
          <Button
            size="sm"
            variant="ghost"
            disabled={switching || position < 0 || position >= episodes.length - 1}
            onClick={() => void switchTo(episodes[position + 1].id, selected)}
          >
            下一集 <ChevronRight className="h-4 w-4" />
          </Button>
        </div>
      </div>
      <div className="flex gap-1.5 overflow-x-auto pb-0.5" aria-label="分集列表">
        <ListVideo className="mt-1 h-3.5 w-3.5 shrink-0 text-ink-3" />
        {episodes.map((ep, i) => {
          const row = rowProject(ep, selected, grid);
          const label = episodeStatusLabel(row.project, row.error, withDubbing);
          const dot =
            label.tone === 'done'
              ? 'completed'
              : label.tone === 'failure'
                ? 'failed'
                : label.tone === 'busy'
                  ? 'processing'
                  : 'pending';
          const tip = `${ep.name}\n${selected ? nameOf(selected) : ''}\n${episodeTooltip(row.project, label.label)}`;
          return (
            <Tooltip key={ep.id} content={<span className="whitespace-pre-line">{tip}</span>}>
              <button
                type="button"
                disabled={switching}
                onClick={() => void switchTo(ep.id, selected)}
                className={cx(
                  'flex shrink-0 items-center gap-1.5 rounded-md border px-2 py-0.5 text-[11px]',
                  ep.id === episodeId
                    ? 'border-accent bg-accent-soft text-ink'
                    : 'border-line text-ink-2 hover:bg-surface-3',
                )}
              >
                <span className={cx('h-1.5 w-1.5 rounded-full', dotClass[dot])} />
                {i + 1}
                <span className={toneText[toneBadge[label.tone]]}>{label.label}</span>
              </button>
            </Tooltip>
          );
        })}
      </div>
    </div>
  );
}
