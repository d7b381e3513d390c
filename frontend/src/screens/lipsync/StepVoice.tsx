// Step 3: the reference voice and the narration: from the face video, another video, the voice
// library or an upload, voiced by cloning; or narration audio supplied directly.
import { useEffect, useState } from 'react';
import { AudioLines, Library, Mic2, Upload, Video } from 'lucide-react';
import { GetCloneLanguages, GetModelsForMode, SaveCustomVoice, SelectFile } from '../../bridge';
import LibraryVoicePicker from '../../components/LibraryVoicePicker';
import VoiceRecorder from '../../components/VoiceRecorder';
import { Button, Field, SectionCard, Select, Spinner, TextInput, cx } from '../../components/ui';
import { getMediaURL } from '../../media/mediaUrl';
import { failureMessage, toast } from '../../lib/toast';
import { useGpuStatusStore } from '../../stores/gpuStatusStore';
import { projectServiceMode, useLipSyncStore, voiceModeOf, type VoiceMode } from '../../stores/lipSyncStore';
import { useLipSyncEditor } from './editorState';
import { GPU_BUSY_TIP, fileName, stripExtension } from './logic';
import {
  chooseLibraryVoice,
  chooseNarrationFile,
  chooseVoiceSource,
  extractReference,
  generateNarration,
  saveEditedScript,
  saveRecording,
  uploadReference,
} from './narration';

const textareaClass =
  'w-full rounded-lg border border-line-strong bg-surface-2 p-3 text-sm leading-relaxed text-ink focus:border-accent focus:outline-none focus:ring-2 focus:ring-accent/25 read-only:bg-surface-3/60';

export function AudioPlayer({ path, testId }: { path: string; testId?: string }) {
  const [url, setUrl] = useState('');
  useEffect(() => {
    let current = true;
    setUrl('');
    getMediaURL(path)
      .then((u) => {
        if (current) setUrl(u);
      })
      .catch((e) => console.warn('[LipSync] audio address unavailable', e));
    return () => {
      current = false;
    };
  }, [path]);
  return <audio controls src={url || undefined} className="h-9 w-full" data-testid={testId} />;
}

const SOURCES: { mode: VoiceMode; label: string; icon: typeof Video }[] = [
  { mode: 'face', label: '原视频提取', icon: Video },
  { mode: 'content', label: '参考视频提取', icon: Video },
  { mode: 'library', label: '音色库选择', icon: Library },
  { mode: 'direct', label: '直接使用音频', icon: AudioLines },
];

function ReferenceSaver() {
  const project = useLipSyncStore((s) => s.currentProject)!;
  const [name, setName] = useState(() => project.voiceRefName || '');
  useEffect(() => setName(stripExtension(project.voiceRefName || '')), [project.voiceRefPath, project.voiceRefName]);
  const save = async () => {
    if (!project.voiceRefPath) {
      toast.error('请先选择或提取参考音色');
      return;
    }
    if (!name.trim()) {
      toast.error('请输入音色名称');
      return;
    }
    try {
      await SaveCustomVoice(name.trim(), project.voiceRefPath, project.voiceRefMode);
      libraryReload.bump();
      toast.success('已保存到音色库');
    } catch (e) {
      toast.error(failureMessage('保存到音色库失败: ', e));
    }
  };
  return (
    <div className="flex items-end gap-2">
      <div className="min-w-0 flex-1">
        <Field label="音色名称">
          <TextInput value={name} onChange={(e) => setName(e.target.value)} data-testid="lipsync-voice-name" />
        </Field>
      </div>
      <Button size="md" onClick={() => void save()} data-testid="lipsync-save-voice">
        存到音色库
      </Button>
    </div>
  );
}

// The reload key of the step's picker, raised after "存到音色库".
const libraryReload = {
  listeners: new Set<() => void>(),
  bump() {
    for (const l of this.listeners) l();
  },
};

function useLibraryReloadKey(): number {
  const [key, setKey] = useState(0);
  useEffect(() => {
    const l = () => setKey((k) => k + 1);
    libraryReload.listeners.add(l);
    return () => {
      libraryReload.listeners.delete(l);
    };
  }, []);
  return key;
}

function SourcePanel({ mode }: { mode: VoiceMode }) {
  const project = useLipSyncStore((s) => s.currentProject)!;
  const extracting = useLipSyncEditor((s) => s.extracting);
  const reloadKey = useLibraryReloadKey();

  if (mode === 'face') {
    return (
      <Button
        onClick={() => void extractReference(project.faceVideoPath, 'face')}
        disabled={extracting || !project.faceVideoPath}
        data-testid="lipsync-extract-face"
      >
        {extracting && <Spinner className="h-4 w-4" />}
        {extracting
          ? '正在从原视频提取音色...'
          : project.faceVideoPath
            ? '重新从原视频提取音色'
            : '请先在第一步选择原视频'}
      </Button>
    );
  }
  if (mode === 'content') {
    const pick = async () => {
      const path = await SelectFile('选择音色参考视频（不改变文案）', '*.mp4;*.mov;*.avi').catch((e) => {
        toast.error(failureMessage('选择文件失败: ', e));
        return '';
      });
      if (path) await extractReference(path, 'content');
    };
    return (
      <div className="space-y-2">
        <div className="flex flex-wrap gap-2">
          <Button onClick={() => void pick()} disabled={extracting}>
            {project.voiceVideoPath ? '更换音色视频并提取' : '选择音色视频并提取'}
          </Button>
          {project.voiceVideoPath && (
            <Button onClick={() => void extractReference(project.voiceVideoPath!, 'content')} disabled={extracting}>
              重新提取已选视频音色
            </Button>
          )}
          {project.contentVideoPath && (
            <Button onClick={() => void extractReference(project.contentVideoPath, 'content')} disabled={extracting}>
              使用第二步视频提取音色
            </Button>
          )}
        </div>
        {project.voiceVideoPath && (
          <p className="text-xs text-ink-2">{`已选音色视频：${fileName(project.voiceVideoPath)}`}</p>
        )}
      </div>
    );
  }
  if (mode === 'library') {
    return (
      <div className="space-y-3">
        <LibraryVoicePicker
          value={project.voiceRefMode === 'library' ? project.voiceToneId : ''}
          selectedName={project.voiceRefMode === 'library' ? project.voiceRefName : ''}
          reloadKey={reloadKey}
          onSelect={(v) => void chooseLibraryVoice(v)}
          testId="lipsync-voice-picker"
        />
        <div className="flex flex-wrap items-start gap-3">
          <Button onClick={() => void uploadReference()} data-testid="lipsync-upload-reference">
            <Upload className="h-4 w-4" /> 上传参考音色
          </Button>
          <VoiceRecorder saveLabel="使用此录音作为参考音色" onSave={saveRecording} resetKey={`${project.id}:library`} />
        </div>
      </div>
    );
  }
  return (
    <div className="flex flex-wrap items-start gap-3">
      <Button onClick={() => void chooseNarrationFile()} data-testid="lipsync-choose-narration">
        <Upload className="h-4 w-4" /> 选择配音音频文件
      </Button>
      <VoiceRecorder saveLabel="使用此录音直接对口型" onSave={saveRecording} resetKey={`${project.id}:direct`} />
    </div>
  );
}

function LanguagePicker({ disabled }: { disabled: boolean }) {
  const project = useLipSyncStore((s) => s.currentProject)!;
  const aiReady = useLipSyncEditor((s) => s.aiReady) === true;
  const [languages, setLanguages] = useState<{ code: string; zh: string; en: string }[]>([]);
  const [query, setQuery] = useState('');
  useEffect(() => {
    if (!aiReady) return;
    let current = true;
    GetCloneLanguages()
      .then((list) => {
        if (!current || !Array.isArray(list)) return;
        setLanguages(
          list.map((l) => ({
            code: String(l.code ?? ''),
            zh: String(l.zh_name ?? l.name ?? ''),
            en: String(l.en_name ?? ''),
          })),
        );
      })
      .catch((e) => console.warn('[LipSync] clone languages unavailable', e));
    return () => {
      current = false;
    };
  }, [aiReady]);
  const q = query.trim().toLowerCase();
  const shown = languages.filter(
    (l) => !q || l.zh.includes(query.trim()) || l.en.toLowerCase().includes(q) || l.code.toLowerCase().includes(q),
  );
  const lang = project.cloneLang || 'zh';
  const options = shown.map((l) => ({ value: l.code, label: l.zh || l.en || l.code }));
  if (!options.some((o) => o.value === lang)) {
    const known = languages.find((l) => l.code === lang);
    options.unshift({ value: lang, label: known?.zh || lang });
  }
  return (
    <Field label="目标语种">
      <div className="flex gap-2">
        <div className="w-32 shrink-0">
          <TextInput
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            placeholder="搜索语种..."
            aria-label="搜索语种"
          />
        </div>
        <div className="min-w-0 flex-1">
          {q && shown.length === 0 ? (
            <p className="py-2 text-xs text-ink-3">无匹配语种</p>
          ) : (
            <Select
              value={lang}
              onValueChange={(v) => void useLipSyncStore.getState().patchAndSave({ cloneLang: v })}
              options={options}
              disabled={disabled}
              label="目标语种"
              testId="lipsync-clone-lang"
            />
          )}
        </div>
      </div>
    </Field>
  );
}

function ModelPicker({ disabled }: { disabled: boolean }) {
  const project = useLipSyncStore((s) => s.currentProject)!;
  const aiReady = useLipSyncEditor((s) => s.aiReady) === true;
  const mode = projectServiceMode(project);
  const [models, setModels] = useState<{ id: string; name: string }[]>([]);
  const lang = project.cloneLang || 'zh';
  useEffect(() => {
    if (mode !== 'local' || !aiReady) return;
    let current = true;
    GetModelsForMode(lang, mode)
      .then((list) => {
        if (!current) return;
        const next = list.map((m) => ({ id: m.id, name: m.name || m.id }));
        setModels(next);
        const stored = useLipSyncStore.getState().currentProject?.cloneModel ?? '';
        // The first model stands in for a stored one that is not offered; the next save stores it.
        if (next.length > 0 && !next.some((m) => m.id === stored))
          useLipSyncStore.getState().patch({ cloneModel: next[0].id });
      })
      .catch((e) => {
        console.warn('[LipSync] clone models unavailable', e);
        if (current) setModels([]);
      });
    return () => {
      current = false;
    };
  }, [lang, mode, aiReady]);
  return (
    <Field label="克隆模型">
      {models.length === 0 ? (
        <p className="py-2 text-xs text-ink-3">暂无可用模型</p>
      ) : (
        <Select
          value={project.cloneModel}
          onValueChange={(v) => void useLipSyncStore.getState().patchAndSave({ cloneModel: v })}
          options={models.map((m) => ({ value: m.id, label: m.name }))}
          disabled={disabled}
          label="克隆模型"
          testId="lipsync-clone-model"
        />
      )}
    </Field>
  );
}

function ClonePanel() {
  const project = useLipSyncStore((s) => s.currentProject)!;
  const editor = useLipSyncEditor();
  const gpu = useGpuStatusStore((s) => s.status);
  const mode = voiceModeOf(project);
  const local = projectServiceMode(project) === 'local';
  const aiUsable = !local || editor.aiReady === true;
  const running = editor.clone.isRunning || !!editor.pendingClone;
  const panelDisabled = mode === 'direct' || !aiUsable || running;
  const script = project.skipScript ? '' : (project.scriptText ?? '');
  const editing = editor.editedScript !== null;
  const text = (editing ? editor.editedScript! : script).trim();
  const gpuBlocked = local && gpu.localAIBlocked;
  const canClone =
    !gpuBlocked &&
    !running &&
    !editor.extracting &&
    !!text &&
    !!project.voiceRefPath &&
    !!project.cloneModel &&
    aiUsable;

  return (
    <SectionCard title="根据参考音色生成配音" icon={<Mic2 className="h-4 w-4" />}>
      <div className={cx('space-y-4', mode === 'direct' && 'opacity-70')} data-testid="lipsync-clone-panel">
        {!script.trim() && (
          <p className="rounded-lg bg-amber-500/10 p-3 text-xs text-amber-800 dark:text-amber-200">
            未填写文案，音色克隆已禁用。请在左侧“直接使用音频”中上传或录音，试听后进入下一步。
          </p>
        )}
        <LanguagePicker disabled={panelDisabled} />
        <ModelPicker disabled={panelDisabled} />
        <Field
          label={
            <span className="flex items-center gap-2">
              配音文案
              {!editing ? (
                <button
                  type="button"
                  className="text-accent hover:underline disabled:opacity-50"
                  disabled={panelDisabled}
                  onClick={() => useLipSyncEditor.getState().set({ editedScript: script })}
                >
                  编辑
                </button>
              ) : (
                <>
                  <button type="button" className="text-accent hover:underline" onClick={() => void saveEditedScript()}>
                    保存
                  </button>
                  <button
                    type="button"
                    className="text-ink-3 hover:underline"
                    onClick={() => useLipSyncEditor.getState().set({ editedScript: null })}
                  >
                    取消
                  </button>
                </>
              )}
            </span>
          }
        >
          <textarea
            rows={4}
            readOnly={!editing}
            value={editing ? editor.editedScript! : script}
            onChange={(e) => useLipSyncEditor.getState().set({ editedScript: e.target.value })}
            className={textareaClass}
            aria-label="配音文案"
            data-testid="lipsync-clone-script"
          />
        </Field>
        {editor.clone.isRunning && (
          <div className="space-y-1.5" data-testid="lipsync-clone-progress">
            <div className="flex justify-between text-xs text-ink-2">
              <span>{editor.clone.status === 'loading_model' ? '加载模型中...' : '合成中...'}</span>
              <span>{`${Math.round(editor.clone.progress)}%`}</span>
            </div>
            <div className="h-1.5 w-full overflow-hidden rounded-full bg-surface-3">
              <div
                className="h-full rounded-full bg-accent transition-[width]"
                style={{ width: `${Math.max(2, editor.clone.progress)}%` }}
              />
            </div>
            <p className="text-[11px] text-ink-3">{editor.clone.message}</p>
          </div>
        )}
        <Button
          variant="primary"
          onClick={() => void generateNarration()}
          disabled={mode === 'direct' || !canClone}
          title={gpuBlocked ? GPU_BUSY_TIP : undefined}
          data-testid="lipsync-clone"
        >
          {running && <Spinner className="h-4 w-4" />}
          {running ? '克隆音色中...' : '生成克隆配音'}
        </Button>
        <div className="rounded-lg border border-line bg-surface p-3">
          {running ? (
            <p className="text-xs text-ink-2">正在生成本次配音，完成后更新试听音频</p>
          ) : project.dubAudioPath ? (
            <div className="space-y-2">
              <p className="text-xs font-medium text-emerald-600 dark:text-emerald-400">配音音频已就绪</p>
              <AudioPlayer path={project.dubAudioPath} testId="lipsync-narration-player" />
            </div>
          ) : (
            <p className="text-xs text-ink-3">等待生成或导入配音音频</p>
          )}
        </div>
        {local && gpu.totalGB > 0 && gpu.totalGB < 12 && (
          <p className="text-[11px] leading-relaxed text-amber-700 dark:text-amber-300">
            {`当前显存约 ${gpu.totalGB.toFixed(1)} GB（小于 12 GB），不建议连续切换克隆模型。若配音明显变慢，请先停止任务，再重启客户端并重新启动本地 AI 服务；仅关闭页面不会释放模型。`}
          </p>
        )}
      </div>
    </SectionCard>
  );
}

export default function StepVoice() {
  const project = useLipSyncStore((s) => s.currentProject);
  const extracting = useLipSyncEditor((s) => s.extracting);
  const cloning = useLipSyncEditor((s) => s.clone.isRunning || !!s.pendingClone);
  const rendering = useLipSyncEditor((s) => s.render.isRunning);
  const mode = project ? voiceModeOf(project) : 'library';
  const scriptEmpty = !(project?.scriptText ?? '').trim();
  const refShown = !!project && mode !== 'direct' && !!project.voiceRefPath;
  if (!project) return null;

  return (
    <div className="grid gap-4 lg:grid-cols-2">
      <SectionCard
        title={mode === 'direct' ? '直接使用音频' : '选择参考音色'}
        icon={<AudioLines className="h-4 w-4" />}
      >
        <div className="space-y-4">
          <div>
            <p className="mb-2 text-xs font-medium text-ink-2">选择音色来源</p>
            <div className="grid grid-cols-2 gap-2 sm:grid-cols-4">
              {SOURCES.map((s) => {
                const Icon = s.icon;
                const disabled = extracting || cloning || rendering || (s.mode !== 'direct' && scriptEmpty);
                return (
                  <button
                    key={s.mode}
                    type="button"
                    onClick={() => void chooseVoiceSource(s.mode)}
                    disabled={disabled}
                    aria-pressed={mode === s.mode}
                    data-testid={`lipsync-source-${s.mode}`}
                    className={cx(
                      'flex flex-col items-center gap-1 rounded-lg border px-2 py-2.5 text-xs transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent/60 disabled:cursor-not-allowed disabled:opacity-50',
                      mode === s.mode
                        ? 'border-accent bg-accent-soft font-medium text-accent'
                        : 'border-line-strong bg-surface text-ink-2 hover:text-ink',
                    )}
                  >
                    <Icon className="h-4 w-4" />
                    {s.label}
                  </button>
                );
              })}
            </div>
          </div>
          <SourcePanel mode={mode} />
          {refShown && (
            <div
              className="space-y-2 rounded-lg border border-line bg-surface p-3"
              data-testid="lipsync-current-reference"
            >
              <p className="text-xs text-ink-2">
                {project.skipScript ? '当前对口型音频：' : '当前参考音色：'}
                <span className="font-medium text-ink">{project.voiceRefName || fileName(project.voiceRefPath)}</span>
              </p>
              <AudioPlayer path={project.voiceRefPath} />
              {['upload', 'face', 'content'].includes(project.voiceRefMode) && !project.skipScript && (
                <ReferenceSaver />
              )}
            </div>
          )}
        </div>
      </SectionCard>
      <ClonePanel />
    </div>
  );
}
