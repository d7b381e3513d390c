// The "字幕提取" panel at the top of the editor's sidebar: the processing mode, the video language
// of the subtitle jobs, and the start button with the first reason it cannot start.
import { useEffect, useRef, useState } from 'react';
import { AlertTriangle, Check, ChevronDown, Languages, Play, ScanText, Search } from 'lucide-react';
import { GetSupportedLanguages, StartSubtitleOCR, StartSubtitleRemoval } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { Badge, Button, Dialog, TextInput, Tooltip, cx } from '../../components/ui';
import { mediaUnreadable } from '../../lib/mediaFailure';
import { toast } from '../../lib/toast';
import { transportStore } from '../../playback/transportStore';
import { useAIServiceStatusStore } from '../../stores/aiServiceStatusStore';
import { showConfirm } from '../../stores/dialogStore';
import { useAnyEditorBusy } from '../../stores/editorBusyStore';
import { useEditorStore } from '../../stores/editorStore';
import { useGpuStatusStore } from '../../stores/gpuStatusStore';
import { useProjectStore } from '../../stores/projectStore';
import { useSubtitleAreaStore } from '../../stores/subtitleAreaStore';
import { useSubtitleJobStore } from '../../stores/subtitleJobStore';
import type { Project } from '../../types/models';
import {
  AREA_HINT,
  LOCAL_AI_NOT_READY_LINE,
  PROCESSING_MODES,
  initialLanguage,
  isJobMode,
  isSubtitleMode,
  jobStep,
  languageMatches,
  needsLocalAI,
  runningSubtitleStep,
  startButtonLabel,
  startDisabledReason,
  type LanguageOption,
  type ProcessingMode,
} from './subtitleJob';

const SHORT_WINDOW = '(max-height: 820px)';

function useShortWindow(): boolean {
  const [short, setShort] = useState(
    () => typeof window !== 'undefined' && !!window.matchMedia?.(SHORT_WINDOW).matches,
  );
  useEffect(() => {
    const query = window.matchMedia?.(SHORT_WINDOW);
    if (!query) return;
    const update = () => setShort(query.matches);
    update();
    query.addEventListener('change', update);
    return () => query.removeEventListener('change', update);
  }, []);
  return short;
}

type LangState = { status: 'idle' | 'loading' | 'failed' | 'loaded'; list: LanguageOption[] };

// The recognition languages, read once for the panel when first needed (again after a failure once
// the local AI server is ready).
function useRecognitionLanguages(wanted: boolean, aiReady: boolean): LangState {
  const [state, setState] = useState<LangState>({ status: 'idle', list: [] });
  const running = useRef(false);
  useEffect(() => {
    if (!wanted || running.current) return;
    if (state.status === 'loaded' || state.status === 'loading') return;
    if (state.status === 'failed' && !aiReady) return;
    running.current = true;
    setState({ status: 'loading', list: [] });
    GetSupportedLanguages('recognition').then(
      (list) => {
        running.current = false;
        setState({ status: 'loaded', list: list.map((l) => ({ code: l.code, name: l.name || l.code })) });
      },
      (e) => {
        running.current = false;
        console.warn('[SubtitleProcess] 视频语种加载失败', e);
        setState({ status: 'failed', list: [] });
      },
    );
    // A failed list is asked again only when the server turns ready.
  }, [wanted, aiReady]);
  return state;
}

function LanguagePicker({
  open,
  onClose,
  languages,
  value,
  onChoose,
}: {
  open: boolean;
  onClose: () => void;
  languages: LanguageOption[];
  value: string;
  onChoose: (code: string) => void;
}) {
  const [query, setQuery] = useState('');
  const search = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (open) setQuery('');
  }, [open]);
  const shown = languages.filter((l) => languageMatches(query, l));
  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="视频语种"
      width="max-w-sm"
      initialFocus={search}
      testId="language-picker"
      bodyClassName="p-0"
    >
      <div className="border-b border-line p-3">
        <div className="relative">
          <Search className="pointer-events-none absolute top-1/2 left-3 h-4 w-4 -translate-y-1/2 text-ink-3" />
          <TextInput
            ref={search}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            placeholder="搜索语种或代码"
            aria-label="搜索语种或代码"
            className="pl-9"
            onKeyDown={(e) => {
              if (e.key === 'Enter' && shown[0]) {
                onChoose(shown[0].code);
                onClose();
              }
            }}
          />
        </div>
      </div>
      <ul role="listbox" aria-label="视频语种" className="max-h-72 overflow-y-auto p-1.5">
        {shown.length === 0 ? (
          <li className="px-3 py-6 text-center text-sm text-ink-3">没有匹配的语种</li>
        ) : (
          shown.map((l) => (
            <li key={l.code} role="option" aria-selected={l.code === value}>
              <button
                type="button"
                className={cx(
                  'flex w-full items-center gap-2 rounded-md px-3 py-2 text-left text-sm hover:bg-surface-3 focus-visible:bg-accent-soft focus-visible:outline-none',
                  l.code === value && 'text-accent',
                )}
                onClick={() => {
                  onChoose(l.code);
                  onClose();
                }}
              >
                <span className="flex-1 truncate">{l.name}</span>
                <span className="font-mono text-xs text-ink-3">{l.code}</span>
                {l.code === value && <Check className="h-4 w-4" />}
              </button>
            </li>
          ))
        )}
      </ul>
    </Dialog>
  );
}

export function ExtractionPanel({ project }: { project: Project }) {
  const mode = useEditorStore((s) => s.processingMode);
  const setMode = useEditorStore((s) => s.setProcessingMode);
  const aiReady = useAIServiceStatusStore((s) => s.status === 'ready');
  const gpuBlocked = useGpuStatusStore((s) => s.status.localAIBlocked);
  const editorBusy = useAnyEditorBusy();
  const areas = useSubtitleAreaStore((s) => s.areas);
  const savingAreas = useSubtitleAreaStore((s) => s.saving);
  const starting = useSubtitleJobStore((s) => s.starting);
  const following = useSubtitleJobStore((s) => s.following);
  const jobMode = isJobMode(mode);
  const langs = useRecognitionLanguages(jobMode, aiReady);
  const preparation = useProjectStore((s) => s.mediaPreparation[project.id]);
  const [language, setLanguage] = useState('');
  const [pickerOpen, setPickerOpen] = useState(false);
  // On short windows a project that has lines starts with the panel folded, leaving room for them.
  const short = useShortWindow();
  const [folded, setFolded] = useState<boolean | null>(null);
  const collapsed = !jobMode && (folded ?? (short && (project.subtitles?.length ?? 0) > 0));

  useEffect(() => {
    if (langs.status !== 'loaded') return;
    setLanguage((cur) => (langs.list.some((l) => l.code === cur) ? cur : initialLanguage(langs.list, project.srcLang)));
  }, [langs, project.srcLang]);

  const languageValid = langs.status === 'loaded' && langs.list.some((l) => l.code === language);
  const mediaFailed = mediaUnreadable(project, preparation?.status);
  const noAudio = !!project.noAudioStream;
  const reason = startDisabledReason({
    mode,
    projectStatus: project.status,
    mediaFailed,
    noAudio,
    gpuBlocked,
    subtitleJobActive: !!runningSubtitleStep(project) || !!starting || !!following,
    editorBusy,
    savingAreas,
    areaCount: areas.length,
    localAIReady: aiReady,
    languageValid,
  });
  const removal = project.analysisSteps?.subtitle_remove;
  const languageName = langs.list.find((l) => l.code === language)?.name;
  const languageLabel =
    langs.status === 'failed'
      ? '语种加载失败'
      : langs.status === 'loading' || langs.status === 'idle'
        ? '加载语种中…'
        : (languageName ?? '选择视频语种');

  const choose = (next: ProcessingMode) => {
    if (next === mode) return;
    transportStore.getState().setPlaying(false);
    setMode(next);
    if (isSubtitleMode(next)) toast(AREA_HINT, { duration: 3500 });
    if (isJobMode(next)) useEditorStore.getState().selectSubtitle('');
  };

  const start = async () => {
    if (reason) return;
    if (!jobMode) {
      useEditorStore.getState().setSettingsOpen(true);
      return;
    }
    const confirmText =
      mode === 'remove'
        ? '将擦除所选区域内的视频字幕，是否继续？'
        : (project.subtitles?.length ?? 0) > 0
          ? '重新识别将替换当前字幕和轨道，是否继续？'
          : '';
    if (confirmText && !(await showConfirm(confirmText))) return;
    const jobs = useSubtitleJobStore.getState();
    transportStore.getState().setPlaying(false);
    jobs.setCompletion(null);
    jobs.setStarting(mode);
    try {
      const run = mode === 'ocr' ? StartSubtitleOCR : StartSubtitleRemoval;
      await run(project.id, language, areas);
      jobs.follow(project.id, jobStep(mode));
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      useSubtitleJobStore.getState().setStarting(null);
    }
  };

  const radio = (m: (typeof PROCESSING_MODES)[number]) => (
    <label
      key={m.value}
      className={cx(
        'flex cursor-pointer items-center gap-2 rounded-lg border px-2.5 py-1.5 text-xs transition-colors',
        mode === m.value
          ? 'border-accent bg-accent-soft text-ink'
          : 'border-line text-ink-2 hover:border-line-strong hover:bg-surface-3',
      )}
    >
      <input
        type="radio"
        name="processing-mode"
        value={m.value}
        checked={mode === m.value}
        onChange={() => choose(m.value)}
        className="h-3.5 w-3.5 accent-[var(--accent)]"
      />
      <span className="leading-tight">{m.label}</span>
    </label>
  );

  const localMissing = needsLocalAI(mode) && !aiReady;
  const button = (
    <Button
      variant="primary"
      size="sm"
      className="w-full"
      disabled={!!reason}
      onClick={() => void start()}
      data-testid="extraction-start"
    >
      {jobMode ? <ScanText className="h-4 w-4" /> : <Play className="h-4 w-4" />}
      {startButtonLabel(mode)}
    </Button>
  );

  return (
    <section
      className="space-y-2.5 border-b border-line p-3"
      data-testid="extraction-panel"
      aria-labelledby="extraction-title"
    >
      <div className="flex items-center gap-2">
        <ScanText className="h-4 w-4 text-accent" />
        <h2 id="extraction-title" className="text-sm font-semibold text-ink">
          字幕提取
        </h2>
        {removal?.status === 'completed' && <Badge tone="green">字幕已擦除</Badge>}
        {!jobMode && (
          <button
            type="button"
            aria-expanded={!collapsed}
            onClick={() => setFolded(!collapsed)}
            className="ml-auto inline-flex min-w-0 items-center gap-1 rounded-md px-1.5 py-0.5 text-xs text-ink-2 hover:bg-surface-3"
            data-testid="extraction-fold"
          >
            {collapsed && <span className="truncate">{PROCESSING_MODES.find((m) => m.value === mode)?.label}</span>}
            <span className="shrink-0">{collapsed ? '展开' : '收起'}</span>
            <ChevronDown className={cx('h-3.5 w-3.5 shrink-0 transition-transform', !collapsed && 'rotate-180')} />
          </button>
        )}
      </div>
      {!collapsed && (
        <>
          {removal?.status === 'failed' && (
            <p className="text-xs text-red-500" data-testid="removal-failed">
              {removal.error || removal.message || '字幕擦除失败'}
            </p>
          )}
          <div role="radiogroup" aria-label="处理模式" className="grid grid-cols-2 gap-1.5">
            {PROCESSING_MODES.slice(0, 2).map(radio)}
            {jobMode && (
              <Button
                variant="secondary"
                size="sm"
                className="col-span-2 justify-start"
                onClick={() => setPickerOpen(true)}
                disabled={langs.status !== 'loaded'}
                data-testid="language-button"
                aria-label={`视频语种：${languageLabel}`}
              >
                <Languages className="h-4 w-4 text-ink-3" />
                <span className="text-ink-3">视频语种</span>
                <span className="ml-auto truncate">{languageLabel}</span>
              </Button>
            )}
            {PROCESSING_MODES.slice(2).map((m) => (
              <div key={m.value} className="col-span-2">
                {radio(m)}
              </div>
            ))}
          </div>
          {(localMissing || ((jobMode || mediaFailed || noAudio) && reason)) && (
            <p
              className="flex items-start gap-1.5 text-xs text-amber-600 dark:text-amber-400"
              data-testid="extraction-warning"
            >
              <AlertTriangle className="mt-0.5 h-3.5 w-3.5 shrink-0" />
              {localMissing && !mediaFailed && !(noAudio && reason) ? LOCAL_AI_NOT_READY_LINE : reason}
            </p>
          )}
          {reason ? (
            <Tooltip content={reason}>
              <span className="block" tabIndex={0}>
                {button}
              </span>
            </Tooltip>
          ) : (
            button
          )}
        </>
      )}
      <LanguagePicker
        open={pickerOpen}
        onClose={() => setPickerOpen(false)}
        languages={langs.list}
        value={language}
        onChoose={setLanguage}
      />
    </section>
  );
}
