// Re-dubbing one line: the controls of the line's editor, the regenerate dialog and the clone
// reference dialog. They share one run with its checks, the group confirmation, the busy key and
// the progress poll.
import { useEffect, useMemo, useRef, useState } from 'react';
import { AudioLines, Pause, Play, RefreshCw, Search, SlidersHorizontal } from 'lucide-react';
import { GetModelsForMode, RegenerateSegmentWithParams } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import type { Model } from '../../bridge/mirrors';
import {
  Button,
  Dialog,
  Field,
  IconButton,
  ProgressBar,
  Select,
  TextInput,
  cx,
  type SelectOption,
} from '../../components/ui';
import { useKeyedLoad } from '../../hooks/providerLists';
import { hasDubbedAudio, needsRedub } from '../../lib/redub';
import { toast } from '../../lib/toast';
import { getMediaURL } from '../../media/mediaUrl';
import { useAIServiceStatusStore } from '../../stores/aiServiceStatusStore';
import { showConfirm } from '../../stores/dialogStore';
import { anyBusy, useEditorBusyStore } from '../../stores/editorBusyStore';
import { useGpuStatusStore } from '../../stores/gpuStatusStore';
import type { Project, SubtitleItem } from '../../types/models';
import { AI_NOT_READY } from '../subtitles/SubtitleTable';
import { reloadOpenProject } from './DubbingPanel';
import {
  groupConfirmText,
  lineModel,
  modelDisplayName,
  redubRequest,
  segmentReference,
  underReferenceReview,
  type RedubOptions,
} from './dubbingLogic';
import { useDubbingProgress } from './useDubbingProgress';

export const REDUB_POLL_MS = 1500;

// ---- the models of the target language ----

export function useTargetModels(project: Project, mode: string) {
  const lang = project.tgtLang;
  return useKeyedLoad<Model[]>(
    `models:${mode}:${lang}`,
    () => GetModelsForMode(lang, mode),
    (e) => `配音模型加载失败：${errorText(e)}`,
    !!lang,
  );
}

export function ModelChoice({
  models,
  recorded,
  value,
  onChange,
  label = '本次克隆模型',
}: {
  models: ReturnType<typeof useTargetModels>;
  recorded: string;
  value: string;
  onChange: (v: string) => void;
  label?: string;
}) {
  const offered = models.data ?? [];
  const options: SelectOption[] = offered.map((m) => ({ value: m.id, label: m.name || modelDisplayName(m.id) }));
  if (recorded && !offered.some((m) => m.id === recorded)) {
    options.push({ value: recorded, label: `${modelDisplayName(recorded)}（当前不可用）`, disabled: true });
  }
  return (
    <Field label={label}>
      {models.loading || (!models.data && !models.error) ? (
        <p className="text-xs text-ink-3">正在获取当前语种可用模型…</p>
      ) : offered.length === 0 ? (
        <p className="text-xs text-ink-3">{models.error || '暂无可用模型，请确认本地服务与目标语种。'}</p>
      ) : (
        <Select label={label} value={value} onValueChange={onChange} options={options} placeholder="请选择模型" />
      )}
    </Field>
  );
}

// The chosen model: the line's own when offered, else the first offered.
function useChosenModel(models: ReturnType<typeof useTargetModels>, recorded: string) {
  const [model, setModel] = useState('');
  const offered = models.data;
  useEffect(() => {
    if (!offered) return;
    setModel((cur) =>
      offered.some((m) => m.id === cur)
        ? cur
        : offered.some((m) => m.id === recorded)
          ? recorded
          : (offered[0]?.id ?? ''),
    );
  }, [offered, recorded]);
  const valid = !!offered?.some((m) => m.id === model);
  return [model, setModel, valid] as const;
}

// The re-dub of one line with a model chosen among the target language's: `redub` runs it with the
// chosen model and the given options, and says so when it succeeded.
function useLineRedub(project: Project, item: SubtitleItem, mode: string) {
  const models = useTargetModels(project, mode);
  const recorded = lineModel(item);
  const [model, setModel, valid] = useChosenModel(models, recorded);
  const [running, setRunning] = useState(false);
  const redub = async (options: Omit<RedubOptions, 'model'> = {}) => {
    const done = await runSingleRedub(project, item, mode, { model, ...options }, setRunning);
    if (done) toast.success('配音已重新生成');
    return done;
  };
  return { models, recorded, model, setModel, valid, running, redub };
}

// ---- one run ----

// Re-dubs the line; true when it was re-dubbed. The caller's options come last.
export async function runSingleRedub(
  project: Project,
  item: SubtitleItem,
  mode: string,
  options: RedubOptions,
  onRunning: (on: boolean) => void,
): Promise<boolean> {
  if (useGpuStatusStore.getState().status.localAIBlocked) {
    toast.error('本地GPU正在处理其他任务，请等待完成或暂停剧集后再操作');
    return false;
  }
  if (anyBusy(useEditorBusyStore.getState().busy)) {
    toast.error('当前有其它任务进行中，请稍候再重新配音');
    return false;
  }
  if (useAIServiceStatusStore.getState().status !== 'ready') {
    toast.error(AI_NOT_READY);
    return false;
  }
  const group = item.dubbingGroupSize ?? 0;
  if (group > 1 && !(await showConfirm(groupConfirmText(group)))) return false;
  const busy = useEditorBusyStore.getState();
  busy.setBusy('segmentRegen', true);
  onRunning(true);
  try {
    await RegenerateSegmentWithParams(project.id, item.id, redubRequest(item, mode, options));
    await reloadOpenProject(project.id);
    return true;
  } catch (e) {
    toast.error(`配音重新生成失败：${errorText(e)}`);
    return false;
  } finally {
    useEditorBusyStore.getState().setBusy('segmentRegen', false);
    onRunning(false);
  }
}

function RedubProgress({ running }: { running: boolean }) {
  const { reading, error } = useDubbingProgress(running, REDUB_POLL_MS);
  if (!running) return null;
  return (
    <div className="space-y-1" role="status" data-testid="redub-progress">
      <div className="flex justify-between text-[11px] text-ink-2">
        <span className="truncate">{reading?.message || '正在生成配音...'}</span>
        <span className="font-mono tabular-nums">{Math.round(reading?.progress ?? 0)}%</span>
      </div>
      <ProgressBar value={reading?.progress ?? 0} />
      {error && <p className="text-[11px] text-amber-600 dark:text-amber-400">{error}</p>}
    </div>
  );
}

// ---- a small player for reference audio ----

let playing: HTMLAudioElement | null = null;

function PlayPath({ path, label }: { path: string; label: string }) {
  const [on, setOn] = useState(false);
  const mine = useRef<HTMLAudioElement | null>(null);
  useEffect(
    () => () => {
      if (mine.current && playing === mine.current) playing.pause();
    },
    [],
  );
  const toggle = async () => {
    if (on && mine.current) {
      mine.current.pause();
      setOn(false);
      return;
    }
    try {
      const url = await getMediaURL(path);
      playing?.pause();
      const audio = new Audio(url);
      audio.onended = () => setOn(false);
      audio.onpause = () => setOn(false);
      mine.current = audio;
      playing = audio;
      await audio.play();
      setOn(true);
    } catch (e) {
      toast.error(`无法播放音频：${errorText(e)}`);
    }
  };
  return (
    <IconButton label={label} className="h-7 w-7" disabled={!path} onClick={() => void toggle()}>
      {on ? <Pause className="h-3.5 w-3.5" /> : <Play className="h-3.5 w-3.5" />}
    </IconButton>
  );
}

// ---- the regenerate dialog ----

// The dialogs of one line's re-dub.
interface RedubDialogProps {
  open: boolean;
  onClose: () => void;
  project: Project;
  item: SubtitleItem;
  mode: string;
}

function RegenerateDialog({ open, onClose, project, item, mode }: RedubDialogProps) {
  const { models, recorded, model, setModel, valid, running, redub } = useLineRedub(project, item, mode);
  const go = async () => {
    if (await redub()) onClose();
  };
  return (
    <Dialog
      open={open}
      onClose={onClose}
      closeDisabled={running}
      title="重新生成配音"
      width="max-w-md"
      testId="regenerate-dialog"
    >
      <div className="space-y-4">
        <p className="text-sm break-words text-ink-2">{item.textTranslated || item.textOriginal}</p>
        <ModelChoice models={models} recorded={recorded} value={model} onChange={setModel} />
        <RedubProgress running={running} />
        <Button variant="primary" className="w-full" disabled={!valid || running} onClick={() => void go()}>
          <RefreshCw className="h-4 w-4" />
          {running ? '生成中...' : '使用所选模型重新生成配音'}
        </Button>
      </div>
    </Dialog>
  );
}

// ---- the clone reference dialog ----

function CloneReferenceDialog({ open, onClose, project, item, mode }: RedubDialogProps) {
  const { models, recorded, model, setModel, valid, running, redub } = useLineRedub(project, item, mode);
  const [query, setQuery] = useState('');
  const [picked, setPicked] = useState('');
  const ref = item.cloneReference;
  const references: [string, string][] = [
    ['实际参考音频', ref?.audio_path ?? ''],
    ['实际文本提示音频', ref?.prompt_audio_path ?? ''],
    ['原始片段（未替换）', item.originAudioPath],
    ['生成配音', item.cloneAudioPath],
    ['候选配音', item.candidateAudioPath ?? ''],
  ];
  const spoken = useMemo(
    () => (project.subtitles ?? []).filter((s) => !s.isBgm && !!s.originAudioPath),
    [project.subtitles],
  );
  const q = query.trim().toLowerCase();
  const shown = spoken.filter(
    (s) =>
      !q ||
      s.textOriginal.toLowerCase().includes(q) ||
      (s.speakerName || s.speakerId).toLowerCase().includes(q) ||
      s.speakerId.toLowerCase().includes(q),
  );
  const go = async () => {
    const options = {
      refToneEnabled: true,
      refToneId: segmentReference(picked),
      enableFineDubbing: false,
      allowDurationRewrite: false,
    };
    if (await redub(options)) onClose();
  };
  return (
    <Dialog
      open={open}
      onClose={onClose}
      closeDisabled={running}
      title="实际克隆参考"
      width="max-w-xl"
      testId="clone-reference-dialog"
    >
      <div className="space-y-4">
        <ul className="divide-y divide-line rounded-xl border border-line">
          {references.map(([label, path]) => (
            <li key={label} className="flex items-center gap-2 px-3 py-1.5 text-xs">
              <span className="w-32 shrink-0 text-ink-2">{label}</span>
              <span className="min-w-0 flex-1 truncate font-mono text-[11px] text-ink-3">{path || '—'}</span>
              <PlayPath path={path} label={`试听${label}`} />
            </li>
          ))}
        </ul>
        <p className="text-xs text-ink-3">
          参考来源：{ref?.source || '—'}
          {ref?.review_message ? ` · ${ref.review_message}` : ''}
        </p>
        <Field label="选择当前视频的字幕参考音频">
          <div className="relative">
            <Search className="pointer-events-none absolute top-1/2 left-3 h-4 w-4 -translate-y-1/2 text-ink-3" />
            <TextInput
              value={query}
              onChange={(e) => setQuery(e.target.value)}
              placeholder="按说话人或文本搜索"
              aria-label="按说话人或文本搜索"
              className="pl-9"
            />
          </div>
          <ul
            role="listbox"
            aria-label="字幕参考音频"
            className="max-h-48 overflow-y-auto rounded-xl border border-line"
          >
            {shown.map((s) => (
              <li key={s.id} role="option" aria-selected={picked === s.id} className="flex items-center">
                <button
                  type="button"
                  onClick={() => setPicked(s.id)}
                  className={cx(
                    'flex min-w-0 flex-1 items-center gap-2 px-3 py-1.5 text-left text-xs hover:bg-surface-3',
                    picked === s.id && 'bg-accent-soft text-ink',
                  )}
                >
                  <span className="shrink-0 text-ink-3">{s.speakerName || s.speakerId}</span>
                  <span className="truncate">{s.textOriginal}</span>
                </button>
                <PlayPath path={s.originAudioPath} label="试听原声" />
              </li>
            ))}
          </ul>
        </Field>
        <ModelChoice models={models} recorded={recorded} value={model} onChange={setModel} />
        <RedubProgress running={running} />
        <Button variant="primary" className="w-full" disabled={!valid || !picked || running} onClick={() => void go()}>
          <AudioLines className="h-4 w-4" />
          {running ? '生成中...' : '使用所选参考重新配音'}
        </Button>
      </div>
    </Dialog>
  );
}

// ---- the controls of the line's editor ----

export function RedubControls({ project, item, mode }: { project: Project; item: SubtitleItem; mode: string }) {
  const { models, recorded, model, setModel, valid, running, redub } = useLineRedub(project, item, mode);
  const aiReady = useAIServiceStatusStore((s) => s.status === 'ready');
  const [rewrite, setRewrite] = useState(false);
  const [dialog, setDialog] = useState<'' | 'regenerate' | 'reference'>('');
  const dubbed = hasDubbedAudio(item);
  const review = underReferenceReview(item);
  const usable = item.textTranslated.trim() !== '' || dubbed;
  const local = mode === 'local';

  const go = () => redub({ allowDurationRewrite: rewrite });

  return (
    <section
      className="space-y-3 rounded-xl border border-line bg-surface-2 p-3"
      aria-label="重新配音"
      data-testid="redub-controls"
    >
      <p className="text-xs text-ink-2">
        当前配音模型：
        <span className="text-ink">{dubbed && recorded ? modelDisplayName(recorded) : '尚未生成配音'}</span>
      </p>
      <ModelChoice models={models} recorded={recorded} value={model} onChange={setModel} />
      {local &&
        (review ? (
          <p className="text-xs text-amber-600 dark:text-amber-400">
            请先更换参考音色，再重新生成配音；改写译文不能解决参考音频问题。
          </p>
        ) : (
          <label className="flex items-start gap-2 text-xs text-ink-2">
            <input
              type="checkbox"
              checked={rewrite}
              onChange={(e) => setRewrite(e.target.checked)}
              className="mt-0.5 h-3.5 w-3.5 accent-[var(--accent)]"
            />
            允许本次保语义改写（最多一次；默认关闭，可能调整译文措辞）
          </label>
        ))}
      <RedubProgress running={running} />
      <Button
        size="sm"
        variant={needsRedub(item) ? 'primary' : 'secondary'}
        className="w-full"
        disabled={!valid || !aiReady || !usable || running}
        onClick={() => void go()}
        data-testid="redub-button"
      >
        <RefreshCw className="h-4 w-4" />
        {running ? '生成中...' : needsRedub(item) ? '重新配音' : '重新生成'}
      </Button>
      <div className="flex gap-1.5">
        <Button size="sm" variant="ghost" className="flex-1" disabled={!usable} onClick={() => setDialog('regenerate')}>
          <SlidersHorizontal className="h-3.5 w-3.5" /> 换模型重新生成
        </Button>
        <Button size="sm" variant="ghost" className="flex-1" disabled={!usable} onClick={() => setDialog('reference')}>
          <AudioLines className="h-3.5 w-3.5" /> 实际克隆参考
        </Button>
      </div>
      {dialog === 'regenerate' && (
        <RegenerateDialog open onClose={() => setDialog('')} project={project} item={item} mode={mode} />
      )}
      {dialog === 'reference' && (
        <CloneReferenceDialog open onClose={() => setDialog('')} project={project} item={item} mode={mode} />
      )}
    </section>
  );
}
