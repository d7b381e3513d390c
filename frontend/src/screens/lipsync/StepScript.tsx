// Step 2: the script, typed by hand, extracted from a video, or written by an LLM.
import { useEffect, useRef, useState } from 'react';
import { FileText, Sparkles, Video, Wand2 } from 'lucide-react';
import {
  ExtractContentScript,
  GenerateDigitalHumanScript,
  GetAIServiceConfigList,
  GetConfigProvidersByLanguage,
  GetDigitalHumanScriptModels,
  SelectFile,
} from '../../bridge';
import type { DigitalHumanScriptModel } from '../../bridge/generationMethods';
import { Button, Field, SectionCard, Select, Spinner, TextInput, cx } from '../../components/ui';
import { ASR_LOAD_FAILED } from '../../hooks/providerLists';
import { byTestIds, keepingFocus } from '../../lib/focusReturn';
import { dropProgress, failureMessage, showProgress, showResult, toast } from '../../lib/toast';
import { useGpuStatusStore } from '../../stores/gpuStatusStore';
import { projectServiceMode, useLipSyncStore } from '../../stores/lipSyncStore';
import { useProviderDialogStore } from '../../stores/providerDialogStore';
import { useLipSyncEditor } from './editorState';
import { GPU_BUSY_TIP, NOT_READY_TEXT, SCRIPT_STYLES, fileName, scriptModelHint, usableContentEngines } from './logic';
import { skipScript } from './narration';
import { useRecognitionLanguages } from './useRecognitionLanguages';

const SCRIPT_TOAST_ID = 'lipsync-script-extraction';

const textareaClass =
  'w-full rounded-lg border border-line-strong bg-surface-2 p-3 text-sm leading-relaxed text-ink placeholder:text-ink-3 focus:border-accent focus:outline-none focus:ring-2 focus:ring-accent/25';

function ExtractTab() {
  const project = useLipSyncStore((s) => s.currentProject)!;
  const aiReady = useLipSyncEditor((s) => s.aiReady) === true;
  const gpuBlocked = useGpuStatusStore((s) => s.status.localAIBlocked);
  const languages = useRecognitionLanguages(aiReady);
  const [engines, setEngines] = useState<{ id: string; name: string }[]>([]);
  const [engineError, setEngineError] = useState(false);
  const [running, setRunning] = useState(false);
  const lang = project.contentSrcLang || 'zh';
  const engine = engines.some((e) => e.id === project.contentASRProvider)
    ? project.contentASRProvider!
    : (engines[0]?.id ?? '');

  useEffect(() => {
    if (!aiReady) return;
    let current = true;
    setEngineError(false);
    Promise.all([GetConfigProvidersByLanguage(lang), GetAIServiceConfigList()])
      .then(([providers, config]) => {
        if (current) setEngines(usableContentEngines(providers, config));
      })
      .catch((e) => {
        console.warn('[LipSync] recognition engines unavailable', e);
        if (current) {
          setEngines([]);
          setEngineError(true);
        }
      });
    return () => {
      current = false;
    };
  }, [aiReady, lang]);

  const chooseVideo = async () => {
    try {
      const path = await SelectFile('选择文案来源视频', '*.mp4;*.mov;*.avi');
      if (!path) return;
      await useLipSyncStore.getState().patchAndSave({ contentVideoPath: path });
      toast.success('文案来源视频已载入，不影响已选音色');
    } catch (e) {
      toast.error(failureMessage('选择文件失败: ', e));
    }
  };

  const extract = async () => {
    if (running) return;
    if (!aiReady) {
      toast.error(NOT_READY_TEXT);
      return;
    }
    if (!engine) {
      toast.error('请选择已配置且支持当前语种的说话人识别服务');
      return;
    }
    const store = useLipSyncStore.getState();
    const start = store.currentProject!;
    const video = start.contentVideoPath;
    if (!video) return;
    setRunning(true);
    showProgress(SCRIPT_TOAST_ID, '正在提取视频音频并识别文案...');
    await store.patchAndSave({ contentASRProvider: engine, contentSrcLang: lang });
    const before = useLipSyncStore.getState().currentProject!;
    try {
      const answer = await ExtractContentScript(video, projectServiceMode(before), lang, engine, before.id);
      const now = useLipSyncStore.getState().currentProject;
      // Dropped silently when the user moved on meanwhile.
      if (!now || now.id !== before.id || now.contentVideoPath !== video || now.scriptText !== before.scriptText) {
        dropProgress(SCRIPT_TOAST_ID);
        return;
      }
      await useLipSyncStore.getState().patchAndSave({ scriptText: answer.text ?? '', skipScript: false });
      showResult(SCRIPT_TOAST_ID, 'success', `文案提取完成，识别到 ${answer.subtitleCount} 个段落`);
    } catch (e) {
      const now = useLipSyncStore.getState().currentProject;
      if (now?.id === before.id) showResult(SCRIPT_TOAST_ID, 'error', failureMessage('文案提取失败: ', e));
      else dropProgress(SCRIPT_TOAST_ID);
    } finally {
      setRunning(false);
    }
  };

  return (
    <div className="space-y-4">
      <div className="flex flex-wrap items-center gap-2">
        <Button
          size="sm"
          onClick={() => void useLipSyncStore.getState().patchAndSave({ contentVideoPath: project.faceVideoPath })}
          disabled={!project.faceVideoPath}
          data-testid="lipsync-content-use-face"
        >
          <Video className="h-3.5 w-3.5" /> 使用第一步原视频提取文案
        </Button>
        <Button size="sm" onClick={() => void chooseVideo()}>
          选择其他视频
        </Button>
        {project.contentVideoPath && (
          <span className="truncate text-xs text-ink-2" title={project.contentVideoPath}>
            {fileName(project.contentVideoPath)}
          </span>
        )}
      </div>
      <div className="grid gap-4 sm:grid-cols-2">
        <Field label="参考视频语种">
          <Select
            value={lang}
            onValueChange={(v) =>
              void useLipSyncStore.getState().patchAndSave({ contentSrcLang: v, contentASRProvider: '' })
            }
            options={(languages.length ? languages : [{ code: lang, name: lang }]).map((l) => ({
              value: l.code,
              label: l.name || l.code,
            }))}
            label="参考视频语种"
          />
        </Field>
        <Field label="说话人识别方式">
          {engineError ? (
            <p className="text-xs text-red-600 dark:text-red-400">{ASR_LOAD_FAILED}</p>
          ) : engines.length === 0 ? (
            <p className="text-xs text-ink-3">暂无可用识别服务，请在全局设置中配置支持此语种的说话人识别服务。</p>
          ) : (
            <Select
              value={engine}
              onValueChange={(v) => void useLipSyncStore.getState().patchAndSave({ contentASRProvider: v })}
              options={engines.map((e) => ({ value: e.id, label: e.name }))}
              label="说话人识别方式"
            />
          )}
        </Field>
      </div>
      <Button
        variant="primary"
        onClick={() => void keepingFocus(extract, byTestIds('lipsync-script'))}
        disabled={running || !project.contentVideoPath || (!remoteOf(project) && (!aiReady || gpuBlocked))}
        title={!aiReady ? NOT_READY_TEXT : gpuBlocked ? GPU_BUSY_TIP : undefined}
        data-testid="lipsync-extract-script"
      >
        {running ? <Spinner className="h-4 w-4" /> : <FileText className="h-4 w-4" />}
        提取视频文案
      </Button>
    </div>
  );
}

const remoteOf = (p: { serviceMode: string }) => projectServiceMode(p) === 'remote';

function AIPanel() {
  const project = useLipSyncStore((s) => s.currentProject)!;
  const aiReady = useLipSyncEditor((s) => s.aiReady) === true;
  const [models, setModels] = useState<DigitalHumanScriptModel[]>([]);
  const [modelsLoaded, setModelsLoaded] = useState(false);
  const [style, setStyle] = useState<string>('rewrite_keep_meaning');
  const [input, setInput] = useState('');
  const [running, setRunning] = useState(false);
  const remote = remoteOf(project);
  const providerRevision = useProviderDialogStore((s) => s.isOpen);

  useEffect(() => {
    if (!aiReady || remote) return;
    let current = true;
    GetDigitalHumanScriptModels()
      .then((list) => {
        if (current) setModels(Array.isArray(list) ? list : []);
      })
      .catch((e) => {
        console.warn('[LipSync] script models unavailable', e);
        if (current) setModels([]);
      })
      .finally(() => {
        if (current) setModelsLoaded(true);
      });
    return () => {
      current = false;
    };
  }, [aiReady, remote, providerRevision]);

  const chosen = models.find((m) => m.provider === project.scriptLLMProvider) ?? models[0];

  const generate = async () => {
    if (running) return;
    if (remote) {
      toast.error('云端项目处理暂未开放');
      return;
    }
    if (style === 'new_topic' && !input.trim()) {
      toast.error('请输入文案主题或要求');
      return;
    }
    if (!aiReady) {
      toast.error(NOT_READY_TEXT);
      return;
    }
    if (!chosen) {
      toast.error('请先选择已配置的改写模型');
      return;
    }
    setRunning(true);
    const id = toast.loading('AI 正在生成文案...');
    const startId = project.id;
    try {
      const text = await GenerateDigitalHumanScript(
        input,
        style,
        style === 'new_topic' ? '' : project.scriptText,
        chosen.provider,
      );
      if (useLipSyncStore.getState().currentProject?.id !== startId) {
        toast.dismiss(id);
        return;
      }
      await useLipSyncStore
        .getState()
        .patchAndSave({ scriptText: text, scriptLLMProvider: chosen.provider, skipScript: false });
      useLipSyncEditor.getState().set({ aiPanelOpen: false });
      setInput('');
      toast.success('AI 文案生成完成', { id });
    } catch (e) {
      toast.error(failureMessage('AI 文案生成失败: ', e), { id });
    } finally {
      setRunning(false);
    }
  };

  return (
    <div className="space-y-3 rounded-lg border border-accent/30 bg-accent-soft/30 p-4" data-testid="lipsync-ai-panel">
      <Field label="改写模型">
        {models.length === 0 ? (
          <div className="flex items-center gap-2 text-xs text-ink-2" data-testid="lipsync-script-models-hint">
            {scriptModelHint(aiReady, modelsLoaded)}
            <Button size="sm" onClick={() => useProviderDialogStore.getState().open()}>
              去配置
            </Button>
          </div>
        ) : (
          <Select
            value={chosen?.provider ?? ''}
            onValueChange={(v) => void useLipSyncStore.getState().patchAndSave({ scriptLLMProvider: v })}
            options={models.map((m) => ({ value: m.provider, label: m.label || m.modelName }))}
            label="改写模型"
          />
        )}
      </Field>
      <div className="flex flex-wrap gap-2">
        {SCRIPT_STYLES.map((s) => (
          <button
            key={s.id}
            type="button"
            onClick={() => setStyle(s.id)}
            aria-pressed={style === s.id}
            className={cx(
              'rounded-full border px-3 py-1 text-xs transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent/60',
              style === s.id
                ? 'border-accent bg-accent text-white'
                : 'border-line-strong bg-surface text-ink-2 hover:text-ink',
            )}
          >
            {s.label}
          </button>
        ))}
      </div>
      <div className="flex gap-2">
        <TextInput
          value={input}
          onChange={(e) => setInput(e.target.value)}
          placeholder={style === 'new_topic' ? '输入文案主题...' : '额外指令（可选）...'}
          aria-label="AI 生成要求"
        />
        <Button
          variant="primary"
          onClick={() => void keepingFocus(generate, byTestIds('lipsync-script', 'lipsync-ai-open'))}
          disabled={running || (!remote && !aiReady)}
          data-testid="lipsync-ai-generate"
        >
          {running ? <Spinner className="h-4 w-4" /> : <Sparkles className="h-4 w-4" />}
          {running ? '生成中...' : '开始 AI 生成'}
        </Button>
      </div>
    </div>
  );
}

export default function StepScript() {
  const project = useLipSyncStore((s) => s.currentProject);
  const aiPanelOpen = useLipSyncEditor((s) => s.aiPanelOpen);
  const [tab, setTab] = useState<'manual' | 'extract'>('manual');
  const dirty = useRef(false);
  if (!project) return null;
  const script = project.scriptText ?? '';

  return (
    <SectionCard
      title="配音文案 — 要让数字人说出的内容"
      icon={<FileText className="h-4 w-4" />}
      action={
        <Button
          size="sm"
          variant="subtle"
          onClick={() => useLipSyncEditor.getState().set({ aiPanelOpen: !aiPanelOpen })}
          data-testid="lipsync-ai-open"
        >
          <Wand2 className="h-3.5 w-3.5" /> AI 改写/生成
        </Button>
      }
    >
      <div className="space-y-4">
        {aiPanelOpen && <AIPanel />}
        <div className="flex gap-1 rounded-lg bg-surface-3 p-1 text-sm" role="tablist">
          {(
            [
              ['manual', '手动输入'],
              ['extract', '从视频提取'],
            ] as const
          ).map(([id, label]) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={tab === id}
              onClick={() => setTab(id)}
              className={cx(
                'flex-1 rounded-md px-3 py-1.5',
                tab === id ? 'bg-surface font-medium text-ink shadow-sm' : 'text-ink-2',
              )}
              data-testid={`lipsync-script-tab-${id}`}
            >
              {label}
            </button>
          ))}
        </div>
        {tab === 'extract' && <ExtractTab />}
        <Field
          label={
            <span>
              文案内容 <span className="ml-2 text-ink-3">{`${script.length} 字`}</span>
            </span>
          }
        >
          <textarea
            value={script}
            rows={8}
            onChange={(e) => {
              dirty.current = true;
              useLipSyncStore.getState().patch({ scriptText: e.target.value, skipScript: false });
            }}
            onBlur={() => {
              if (!dirty.current) return;
              dirty.current = false;
              void useLipSyncStore.getState().save();
            }}
            className={textareaClass}
            aria-label="文案内容"
            data-testid="lipsync-script"
          />
        </Field>
        <div className="flex flex-wrap gap-2">
          <Button size="sm" onClick={() => void useLipSyncStore.getState().patchAndSave({ scriptText: '' })}>
            清空
          </Button>
          {project.skipScript && (
            <Button size="sm" onClick={() => void useLipSyncStore.getState().patchAndSave({ skipScript: false })}>
              恢复文案模式
            </Button>
          )}
          <Button size="sm" onClick={() => void skipScript()} data-testid="lipsync-skip-script">
            跳过文案，直接使用音频对口型
          </Button>
          <Button
            size="sm"
            variant="primary"
            className="ml-auto"
            onClick={() => useLipSyncEditor.getState().set({ step: 3 })}
          >
            下一步
          </Button>
        </div>
      </div>
    </SectionCard>
  );
}
