// The dubbing step's pieces: the voice editor (the project's voice, or a scene's in the voice dialog),
// the voice dialog with import and recording, and one dubbing card per scene.
import { useEffect, useRef, useState } from 'react';
import { Mic2, Upload } from 'lucide-react';
import {
  GetVideoGenerationSceneAudioURL,
  RegenerateVideoGenerationSceneDubbing,
  SaveImportedVideoGenerationSceneAudio,
  SaveRecordedVideoGenerationSceneAudio,
  UpdateVideoGenerationVoiceSettings,
  type GenerationProject,
  type GenerationScene,
} from '../../bridge';
import { errorText } from '../../bridge/runtime';
import LibraryVoicePicker from '../../components/LibraryVoicePicker';
import VoiceRecorder from '../../components/VoiceRecorder';
import { Badge, Button, Dialog, Select, Spinner } from '../../components/ui';
import FailureText from '../../components/FailureText';
import { toast } from '../../lib/toast';
import { useVideoGenerationStore } from '../../stores/videoGenerationStore';
import { DRAFT_STATUS_TEXT, DraftTextField, retrySave, useDraftEntry } from './DraftField';
import { goToScriptLine, offerServerStart, runWithFlush } from './generationActions';
import {
  parseVoice,
  setVoiceSaveFailureHandler,
  ttsDraft,
  voiceDraft,
  voiceText,
  type VoiceValue,
} from './generationDrafts';
import { dataURLPayload, fileExtension } from './generationLogic';

setVoiceSaveFailureHandler((e) => void offerServerStart(e));

// ---- voice editor ----

export function VoiceEditor({
  project,
  sceneId,
  onRegenerated,
  testId,
}: {
  project: GenerationProject;
  // Empty: the project's voice.
  sceneId: string;
  onRegenerated?: () => void;
  testId?: string;
}) {
  const running = project.status === 'running';
  const kind = voiceDraft(project, sceneId);
  const { entry, snapshot } = useDraftEntry(kind, running);
  const models = useVideoGenerationStore((s) => s.dubbingModels);
  const loading = useVideoGenerationStore((s) => s.dubbingModelsLoading);
  const voice: VoiceValue = parseVoice(snapshot.value) ?? { model: '', voicePath: '', voiceName: '' };
  const [regenerating, setRegenerating] = useState(false);
  const [regenError, setRegenError] = useState('');

  const update = (next: VoiceValue) => entry?.change(voiceText(next));
  const modelName = models.find((m) => m.id === voice.model)?.name;
  const modelText = loading
    ? '正在读取可用模型...'
    : models.length === 0
      ? '当前语种无可用模型'
      : modelName || (voice.model ? voice.model : '选择配音模型');

  const regenerate = async () => {
    if (!entry || regenerating) return;
    setRegenerating(true);
    setRegenError('');
    try {
      await entry.flush();
      await runWithFlush(project, () => RegenerateVideoGenerationSceneDubbing(project.id, sceneId));
      toast.success('配音已重新生成');
      onRegenerated?.();
    } catch (e) {
      setRegenError(errorText(e));
    } finally {
      setRegenerating(false);
    }
  };

  return (
    <div className="space-y-3" data-testid={testId}>
      <div className="space-y-1.5">
        <span className="block text-xs font-medium text-ink-2">参考音色</span>
        <LibraryVoicePicker
          value=""
          allowEmpty={false}
          disabled={running}
          placeholder={voice.voiceName ? `当前：${voice.voiceName}` : '搜索并选择参考音色'}
          onSelect={(picked) => {
            if (!picked.id) return;
            update({ ...voice, voicePath: picked.path, voiceName: picked.name });
          }}
          testId={sceneId ? 'scene-voice-picker' : 'project-voice-picker'}
        />
      </div>
      <div className="space-y-1.5">
        <span className="block text-xs font-medium text-ink-2">配音模型</span>
        <Select
          value={models.some((m) => m.id === voice.model) ? voice.model : ''}
          onValueChange={(model) => update({ ...voice, model })}
          disabled={running || loading || models.length === 0}
          placeholder={modelText}
          label="配音模型"
          testId={sceneId ? 'scene-voice-model' : 'project-voice-model'}
          options={models.map((m) => ({
            value: m.id,
            textValue: m.name || m.id,
            label: (
              <span>
                {m.name || m.id} <span className="text-ink-3">{m.id}</span>
              </span>
            ),
          }))}
        />
      </div>
      <div className="flex flex-wrap items-center gap-2 text-xs" data-testid="voice-save-status">
        {snapshot.status === 'error' ? (
          <>
            <span className="text-red-500">{snapshot.error}</span>
            <Button size="sm" variant="ghost" onClick={() => retrySave(entry)}>
              重试保存
            </Button>
          </>
        ) : (
          <span className="text-ink-3">{DRAFT_STATUS_TEXT[snapshot.status]}</span>
        )}
        {sceneId && (
          <Button
            size="sm"
            variant="primary"
            className="ml-auto"
            disabled={running || regenerating || !voice.model.trim() || !voice.voicePath.trim()}
            onClick={() => void regenerate()}
          >
            {regenerating && <Spinner className="h-3.5 w-3.5" />}
            重新生成配音
          </Button>
        )}
      </div>
      {regenError && <p className="text-xs text-red-500">{regenError}</p>}
    </div>
  );
}

// ---- voice dialog ----

function readAsDataURL(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ''));
    reader.onerror = () => reject(new Error('读取音频失败'));
    reader.readAsDataURL(file);
  });
}

export function VoiceDialog({
  project,
  scene,
  number,
  onClose,
  onPlayRecording,
}: {
  project: GenerationProject;
  scene: GenerationScene;
  number: number;
  onClose: () => void;
  onPlayRecording?: () => void;
}) {
  const [uploading, setUploading] = useState(false);
  const [error, setError] = useState('');
  const fileInput = useRef<HTMLInputElement>(null);
  const ownVoice = !!(scene.referenceVoicePath || scene.dubbingModel);

  const upload = async (kind: 'imported' | 'recorded', base64: string, extension: string) => {
    setUploading(true);
    setError('');
    try {
      await runWithFlush(project, () =>
        kind === 'imported'
          ? SaveImportedVideoGenerationSceneAudio(project.id, scene.id, base64, extension)
          : SaveRecordedVideoGenerationSceneAudio(project.id, scene.id, base64, extension),
      );
      toast.success(kind === 'imported' ? '音频已导入' : '录制声音已保存');
      onClose();
    } finally {
      setUploading(false);
    }
  };

  const importFile = async (file: File | undefined) => {
    if (!file) return;
    let url = '';
    try {
      url = await readAsDataURL(file);
    } catch {
      setError('读取音频失败');
      return;
    }
    // An import's refusal is shown here; the recorder shows a refused recording under its own button.
    await upload('imported', dataURLPayload(url), fileExtension(file.name)).catch((e) => setError(errorText(e)));
  };

  const restore = async () => {
    setError('');
    try {
      await UpdateVideoGenerationVoiceSettings(project.id, scene.id, project.language, '', '');
      void useVideoGenerationStore.getState().refreshProject(project.id);
    } catch (e) {
      void offerServerStart(e);
      setError(errorText(e));
    }
  };

  return (
    <Dialog
      open
      onClose={onClose}
      closeDisabled={uploading}
      closeOnOutsidePress
      title={`更换参考音色 · 配音 ${number}`}
      width="max-w-xl"
      testId="voice-dialog"
      footer={
        <Button onClick={onClose} disabled={uploading}>
          关闭
        </Button>
      }
    >
      <div className="space-y-4">
        <VoiceEditor project={project} sceneId={scene.id} onRegenerated={onClose} testId="scene-voice-editor" />
        <div className="flex flex-wrap items-start gap-3 border-t border-line pt-3">
          <input
            ref={fileInput}
            type="file"
            accept="audio/*"
            className="hidden"
            data-testid="voice-dialog-file"
            onChange={(e) => {
              const file = e.target.files?.[0];
              e.target.value = '';
              void importFile(file);
            }}
          />
          <Button size="sm" disabled={uploading} onClick={() => fileInput.current?.click()}>
            {uploading ? <Spinner className="h-3.5 w-3.5" /> : <Upload className="h-3.5 w-3.5" aria-hidden="true" />}
            导入音频
          </Button>
          <VoiceRecorder
            saveLabel="使用这段录音"
            disabled={uploading}
            resetKey={scene.id}
            onPlay={onPlayRecording}
            labels={{
              record: '自己朗读',
              busy: '正在准备…',
              stop: '停止录音并试听',
              again: '重新录制',
              level: '正在录音，请讲话。麦克风音量',
              preview: '录音试听 · 确认后替换本段配音',
            }}
            onSave={(r) => upload('recorded', r.base64, r.extension)}
            className="min-w-0 flex-1"
            testId="voice-dialog-recorder"
          />
          {ownVoice && (
            <Button size="sm" variant="ghost" disabled={uploading} onClick={() => void restore()}>
              恢复统一声音
            </Button>
          )}
        </div>
        <p className="text-[11px] text-ink-3">导入音频直接替换本段配音；录音需试听后点击“使用这段录音”。</p>
        {error && (
          <p className="text-xs text-red-500" role="alert">
            {error}
          </p>
        )}
      </div>
    </Dialog>
  );
}

// ---- dubbing card ----

const AUDIO_TONE: Record<string, 'green' | 'blue' | 'red' | 'grey'> = {
  ready: 'green',
  running: 'blue',
  error: 'red',
};

export function DubbingCard({
  project,
  scene,
  number,
}: {
  project: GenerationProject;
  scene: GenerationScene;
  number: number;
}) {
  const running = project.status === 'running';
  const [audioUrl, setAudioUrl] = useState('');
  const [ttsOn, setTtsOn] = useState(!!scene.ttsText);
  const [dialogOpen, setDialogOpen] = useState(false);
  const audio = useRef<HTMLAudioElement>(null);

  useEffect(() => {
    let alive = true;
    if (scene.audioStatus !== 'ready') {
      setAudioUrl('');
      return;
    }
    GetVideoGenerationSceneAudioURL(project.id, scene.id)
      .then((url) => alive && setAudioUrl(url))
      .catch(() => alive && setAudioUrl(''));
    return () => {
      alive = false;
    };
  }, [project.id, scene.id, scene.audioStatus, scene.audioPath, project.updatedAt]);

  const voiceLabel =
    scene.audioSource === 'imported'
      ? '导入音频'
      : scene.audioSource === 'recorded'
        ? '录制声音'
        : scene.referenceVoiceName || project.referenceVoiceName || '尚未选择参考音色';

  return (
    <article className="space-y-3 rounded-xl border border-line bg-surface-2 p-4" data-testid="dubbing-card">
      <div className="flex items-center gap-2">
        <Badge tone="blue">配音 {number}</Badge>
        <Badge tone={AUDIO_TONE[scene.audioStatus] ?? 'grey'}>配音</Badge>
        <span className="ml-auto truncate text-xs text-ink-3">
          参考音色：<span className="text-ink-2">{voiceLabel}</span>
        </span>
      </div>
      <div className="space-y-1">
        <div className="flex items-center justify-between text-xs">
          <span className="font-medium text-ink-2">旁白文案（字幕）</span>
          <Button size="sm" variant="ghost" disabled={running} onClick={() => void goToScriptLine(project, scene)}>
            前往文稿修改
          </Button>
        </div>
        <p className="rounded-lg bg-surface-3/60 px-3 py-2 text-sm text-ink">{scene.narration || '暂无旁白'}</p>
      </div>
      <div>
        {scene.audioStatus === 'running' ? (
          <p className="flex items-center gap-2 text-xs text-ink-3">
            <Spinner className="h-3.5 w-3.5" />
            正在生成配音...
          </p>
        ) : audioUrl ? (
          <audio ref={audio} controls src={audioUrl} className="h-9 w-full" data-testid="scene-audio" />
        ) : (
          <p className="text-xs text-ink-3">配音未就绪，设置声音后生成配音</p>
        )}
      </div>
      <label className="flex items-center gap-2 text-xs text-ink-2">
        <input type="checkbox" checked={ttsOn} disabled={running} onChange={(e) => setTtsOn(e.target.checked)} />
        设置 TTS 朗读文案（公式/符号转换）
      </label>
      {ttsOn && (
        <DraftTextField
          kind={ttsDraft(project, scene.id)}
          running={running}
          label="TTS 朗读文案"
          rows={2}
          placeholder="将公式、符号转为可朗读文字，留空则使用旁白文案"
        />
      )}
      <label className="flex items-center gap-2 text-xs text-ink-2">
        <input
          type="checkbox"
          checked={dialogOpen}
          disabled={running}
          onChange={(e) => setDialogOpen(e.target.checked)}
          data-testid="open-voice-dialog"
        />
        <Mic2 className="h-3.5 w-3.5" aria-hidden="true" />
        更换参考音色
      </label>
      {scene.error && <FailureText text={scene.error} className="text-xs text-red-500" testId="scene-error" />}
      {dialogOpen && (
        <VoiceDialog
          project={project}
          scene={scene}
          number={number}
          onClose={() => setDialogOpen(false)}
          onPlayRecording={() => audio.current?.pause()}
        />
      )}
    </article>
  );
}
