// Step 4: the render on the digital-human service, the result, timed subtitles with their box on
// the picture, and the export with or without burnt-in subtitles.
import { useEffect, useRef, useState } from 'react';
import {
  Captions,
  ChevronDown,
  Download,
  FolderOpen,
  Maximize2,
  Minimize2,
  Minus,
  Pause,
  Play,
  Plus,
  Settings2,
  Sparkles,
  Trash2,
  XCircle,
} from 'lucide-react';
import {
  CheckAIServerReady,
  CheckLipSyncReady,
  ExportLipSyncWithSubtitle,
  ExportLipSyncWithTimedSubtitle,
  GenerateDigitalHumanSubtitles,
  GetCloneLanguages,
  GetConfigProvidersByLanguage,
  LaunchDigitalHumanServer,
  OpenFolder,
  SaveLipSyncResult,
  SelectSaveLocation,
  StartLipSync,
} from '../../bridge';
import type { ActiveLipSyncState, LipSyncSubtitle } from '../../bridge/lipsyncMethods';
import {
  Button,
  Field,
  IconButton,
  ProgressBar,
  SectionCard,
  Select,
  Spinner,
  TextInput,
  cx,
} from '../../components/ui';
import { byTestIds, keepingFocus, useFocusReturn } from '../../lib/focusReturn';
import { getMediaURL } from '../../media/mediaUrl';
import { DH_START_TOAST, DH_STARTED } from '../../lib/serviceStatus';
import { SERVICE_START_LIMIT_MS, dropProgress, failureMessage, showProgress, showResult, toast } from '../../lib/toast';
import { showConfirm } from '../../stores/dialogStore';
import { useGpuStatusStore } from '../../stores/gpuStatusStore';
import {
  isNarrationReady,
  isUserSuppliedNarration,
  projectServiceMode,
  scriptForSubtitles,
  useLipSyncStore,
  type LipSyncProject,
} from '../../stores/lipSyncStore';
import { onEditorReset, useLipSyncEditor } from './editorState';
import {
  FONT_STEP,
  GPU_BUSY_TIP,
  IDLE_RENDER,
  LAUNCH_CHECK_LIMIT,
  LAUNCH_CHECK_MS,
  LINE_SEEK_OFFSET,
  NOT_READY_TEXT,
  SUBTITLE_QUESTION,
  acceptRenderEvent,
  changeFontSize,
  currentLineIndex,
  exportStyle,
  fileName,
  languageName,
  normaliseSubtitles,
  parseFaceId,
  proposedExportName,
  renderStageText,
  shownRenderMessage,
} from './logic';
import SubtitleBoxOverlay, { CONTROLS_STRIP_PX, playerSize, usePictureRect } from './SubtitleBoxOverlay';
import { AudioPlayer } from './StepVoice';
import { useRecognitionLanguages } from './useRecognitionLanguages';

// ---- render start ----

function pollAfterLaunch() {
  let count = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;
  const cancel = onEditorReset(() => {
    stopped = true;
    if (timer) clearTimeout(timer);
    dropProgress(DH_START_TOAST);
  });
  const tick = async () => {
    if (stopped) return;
    count++;
    let ready = false;
    try {
      ready = (await CheckLipSyncReady()) === true;
    } catch {
      ready = false;
    }
    if (stopped) return;
    if (ready) {
      useLipSyncEditor.getState().set({ dhReady: true, dhText: 'DH 渲染服务就绪' });
      showResult(DH_START_TOAST, 'success', DH_STARTED);
      cancel();
      return;
    }
    // After the last allowed check it stops trying without a word (the banner still says the
    // service is not started).
    if (count >= LAUNCH_CHECK_LIMIT) {
      dropProgress(DH_START_TOAST);
      cancel();
      return;
    }
    timer = setTimeout(() => void tick(), LAUNCH_CHECK_MS);
  };
  timer = setTimeout(() => void tick(), LAUNCH_CHECK_MS);
}

async function offerLaunch() {
  if (!(await showConfirm('数字人服务尚未就绪，是否立即尝试启动数字人服务？'))) return;
  try {
    const ok = await LaunchDigitalHumanServer();
    if (ok) {
      showProgress(DH_START_TOAST, '数字人服务启动指令已发送，正在尝试连接...', SERVICE_START_LIMIT_MS);
      pollAfterLaunch();
    } else {
      toast.error('未找到数字人服务可执行文件');
    }
  } catch (e) {
    toast.error(failureMessage('启动失败: ', e));
  }
}

export const RERENDER_QUESTION = '重新生成对口型视频将替换当前的生成结果，是否继续？';

export async function startRender(): Promise<void> {
  const store = useLipSyncStore.getState();
  const asked = store.currentProject;
  if (!asked || useLipSyncEditor.getState().render.isRunning) return;
  if (!asked.faceVideoPath) {
    toast.error('请选择原视频');
    return;
  }
  if (!isNarrationReady(asked)) {
    toast.error('请先生成配音，或上传 / 录制直接用于对口型的音频');
    return;
  }
  if (projectServiceMode(asked) === 'local' && !useLipSyncEditor.getState().dhReady) {
    await offerLaunch();
    return;
  }
  // A new result replaces the finished one: asked first, starting on 取消, and looked at again
  // afterwards, as another project may have opened or a render started while the question stood.
  if (asked.resultVideoPath || asked.status === 'completed') {
    if (!(await showConfirm(RERENDER_QUESTION, { refuseByDefault: true }))) return;
  }
  const p = useLipSyncStore.getState().currentProject;
  const editor = useLipSyncEditor.getState();
  if (!p || p.id !== asked.id || editor.render.isRunning || !isNarrationReady(p)) return;
  editor.set({
    render: {
      ...IDLE_RENDER,
      projectId: p.id,
      isRunning: true,
      progress: 0,
      status: 'processing',
      message: '正在连接数字人引擎...',
    },
  });
  // A refused start leaves the project as it was: its earlier status comes back.
  const prior = p.status;
  await store.patchAndSave({ status: 'rendering' });
  const restore = () => {
    const now = useLipSyncStore.getState().currentProject;
    if (now?.id === p.id && now.status === 'rendering') void useLipSyncStore.getState().patchAndSave({ status: prior });
  };
  const failed = (message: string, error: string) => {
    if (useLipSyncStore.getState().currentProject?.id !== p.id) return;
    useLipSyncEditor.getState().set({
      render: { ...IDLE_RENDER, projectId: p.id, isRunning: false, progress: 0, status: 'failed', message, error },
    });
  };
  try {
    const ok = await StartLipSync(p.dubAudioPath, p.faceVideoPath, p.fineTune, p.faceId, projectServiceMode(p), p.id);
    if (!ok) {
      failed('任务提交失败', '后端返回失败');
      toast.error('数字人对口型任务提交失败');
      restore();
    }
  } catch (e) {
    const text = failureMessage('启动失败: ', e);
    failed(text, text);
    toast.error(text);
    restore();
  }
}

// The end of a render of the open project, as its progress event tells it. A failed render of a
// project that still holds an earlier result leaves it finished with that result; the failure is
// shown beside it.
export function applyRenderEvent(payload: Partial<ActiveLipSyncState>): void {
  const store = useLipSyncStore.getState();
  const current = store.currentProject;
  if (!current || !acceptRenderEvent(payload, current.id)) return;
  const state: ActiveLipSyncState = { ...IDLE_RENDER, ...payload };
  useLipSyncEditor.getState().set({ render: state });
  if (state.isRunning) return;
  if (state.status === 'success' && state.resultPath) {
    void store.patchAndSave({ resultVideoPath: state.resultPath, status: 'completed' });
    toast.success('数字人对口型视频制作完成！', { duration: 4000 });
  } else if (state.status === 'failed') {
    void store.patchAndSave({ status: current.resultVideoPath ? 'completed' : 'failed' });
    toast.error(state.message || '数字人对口型制作失败', { duration: 5000 });
  }
}

// ---- render panel ----

function CheckLine({ label, value, ok }: { label: string; value: string; ok: boolean }) {
  return (
    <div className="flex items-center justify-between gap-3 py-1 text-xs">
      <span className="text-ink-2">{label}</span>
      <span className={cx('truncate font-medium', ok ? 'text-emerald-600 dark:text-emerald-400' : 'text-ink-3')}>
        {value}
      </span>
    </div>
  );
}

function useCloneLanguageName(code: string): string {
  const [name, setName] = useState('');
  useEffect(() => {
    let current = true;
    GetCloneLanguages()
      .then((list) => {
        const hit = Array.isArray(list) ? list.find((l) => l.code === code) : undefined;
        if (current) setName(hit ? String(hit.zh_name ?? hit.name ?? '') : '');
      })
      .catch(() => {
        if (current) setName('');
      });
    return () => {
      current = false;
    };
  }, [code]);
  return name;
}

function RenderPanel({ langName }: { langName: string }) {
  const project = useLipSyncStore((s) => s.currentProject)!;
  const render = useLipSyncEditor((s) => s.render);
  const dhReady = useLipSyncEditor((s) => s.dhReady);
  const dhText = useLipSyncEditor((s) => s.dhText);
  const lines = useLipSyncEditor((s) => s.lines);
  const gpu = useGpuStatusStore((s) => s.status);
  const [advanced, setAdvanced] = useState(false);
  const local = projectServiceMode(project) === 'local';
  const ready = isNarrationReady(project);
  const supplied = isUserSuppliedNarration(project);
  const script = project.scriptText ?? '';
  const gpuBlocked = local && gpu.digitalHumanBlocked;
  // With the service down the button stays usable: pressing it offers to start the service.
  const disabled = !project.faceVideoPath || !ready || gpuBlocked;

  return (
    <SectionCard title="生成对口型数字人视频" icon={<Sparkles className="h-4 w-4" />}>
      <div className="space-y-4" data-testid="lipsync-render-panel">
        <div className="rounded-lg border border-line bg-surface p-3">
          <p className="mb-2 text-xs text-ink-2">
            当前配音音频：
            <span className={cx('font-medium', ready ? 'text-emerald-600 dark:text-emerald-400' : 'text-ink-3')}>
              {ready ? '已就绪' : '待生成'}
            </span>
          </p>
          {ready ? (
            <AudioPlayer path={project.dubAudioPath} />
          ) : (
            <p className="text-xs text-ink-3">请先在第三步生成或导入配音音频</p>
          )}
        </div>
        <div className="divide-y divide-line rounded-lg border border-line bg-surface px-3 py-1">
          {local && <CheckLine label="DH 渲染引擎:" value={dhReady ? '就绪' : dhText || '未就绪'} ok={dhReady} />}
          <CheckLine
            label="原视频:"
            value={project.faceVideoPath ? fileName(project.faceVideoPath) : '待导入'}
            ok={!!project.faceVideoPath}
          />
          <CheckLine
            label="配音文案:"
            value={
              project.skipScript || supplied
                ? '可不填写（直接使用音频）'
                : script.trim()
                  ? `${script.length} 字`
                  : '待输入'
            }
            ok={project.skipScript || supplied || !!script.trim()}
          />
          <CheckLine
            label="参考音色:"
            value={project.voiceRefName || (project.voiceRefPath ? '已选择' : '待选择')}
            ok={!!project.voiceRefPath}
          />
          <CheckLine label="配音音频:" value={ready ? '已就绪' : '待生成'} ok={ready} />
          <CheckLine
            label="字幕:"
            value={lines.length ? `${lines.length} 条精准字幕` : '未生成（可选）'}
            ok={lines.length > 0}
          />
          {!supplied && <CheckLine label="目标语种:" value={langName || languageName(project.cloneLang)} ok />}
        </div>
        <div>
          <button
            type="button"
            className="flex items-center gap-1 text-xs font-medium text-ink-2 hover:text-ink"
            onClick={() => setAdvanced((a) => !a)}
            aria-expanded={advanced}
          >
            <Settings2 className="h-3.5 w-3.5" /> 高级精调设置
            <ChevronDown className={cx('h-3.5 w-3.5 transition-transform', advanced && 'rotate-180')} />
          </button>
          {advanced && (
            <div className="mt-2 space-y-3 rounded-lg border border-line bg-surface p-3">
              <label className="flex items-center gap-2 text-xs text-ink">
                <input
                  type="checkbox"
                  checked={project.fineTune}
                  onChange={(e) => void useLipSyncStore.getState().patchAndSave({ fineTune: e.target.checked })}
                  data-testid="lipsync-fine-tune"
                />
                人脸画质精调 (GFPGAN)
              </label>
              <Field label="目标人脸序号 (Face ID)" hint="0 为画面中最上方的人脸">
                <TextInput
                  type="number"
                  min={0}
                  max={9}
                  step={1}
                  value={project.faceId}
                  onChange={(e) =>
                    void useLipSyncStore.getState().patchAndSave({ faceId: parseFaceId(e.target.value) })
                  }
                  className="w-24"
                  data-testid="lipsync-face-id"
                />
              </Field>
            </div>
          )}
        </div>
        {render.isRunning ? (
          <div
            className="space-y-2 rounded-lg border border-accent/30 bg-accent-soft/30 p-3"
            data-testid="lipsync-render-progress"
          >
            <div className="flex items-center justify-between text-sm">
              <span className="flex items-center gap-2 font-medium text-ink">
                <Spinner /> 正在驱动渲染中...
              </span>
              <span className="font-mono text-accent">{`${render.progress.toFixed(1)}%`}</span>
            </div>
            <ProgressBar value={render.progress} />
            <p className="text-xs text-ink-2" data-testid="lipsync-render-message">
              {shownRenderMessage(render.message)}
            </p>
            <p className="text-xs font-medium text-accent" data-testid="lipsync-render-stage">
              {renderStageText(render.progress)}
            </p>
          </div>
        ) : (
          <Button
            variant="primary"
            className="w-full"
            onClick={() => void startRender()}
            disabled={disabled}
            title={gpuBlocked ? GPU_BUSY_TIP : undefined}
            data-testid="lipsync-render"
          >
            <Sparkles className="h-4 w-4" /> 生成对口型数字人视频
          </Button>
        )}
      </div>
    </SectionCard>
  );
}

// ---- subtitles ----

let subtitleRun = 0;

// A generation still running for the previous project is forgotten.
export function dropSubtitleRun() {
  subtitleRun++;
}

async function generateSubtitles(engine: string, lang: string): Promise<LipSyncSubtitle[]> {
  const store = useLipSyncStore.getState();
  const editor = useLipSyncEditor.getState();
  const p = store.currentProject;
  if (!p) return [];
  if (!p.dubAudioPath) {
    toast.error('请先生成配音音频');
    return [];
  }
  const local = projectServiceMode(p) === 'local';
  if (local && editor.aiReady !== true) {
    toast.error(NOT_READY_TEXT);
    return [];
  }
  const mine = ++subtitleRun;
  const script = scriptForSubtitles(p);
  const id = toast.loading(script.trim() ? '正在对齐文案并生成字幕...' : '正在识别音频并生成字幕...');
  useLipSyncEditor.getState().set({ subtitlesRunning: true });
  try {
    const answer = await GenerateDigitalHumanSubtitles(
      script,
      p.dubAudioPath,
      lang,
      engine,
      projectServiceMode(p),
      p.id,
    );
    const now = useLipSyncStore.getState().currentProject;
    if (
      mine !== subtitleRun ||
      !now ||
      now.id !== p.id ||
      now.dubAudioPath !== p.dubAudioPath ||
      scriptForSubtitles(now) !== script
    ) {
      toast.dismiss(id);
      return [];
    }
    const lines = (answer.subtitles ?? []).map((s) => ({ index: s.index, start: s.start, end: s.end, text: s.text }));
    if (lines.length === 0) throw '音频未识别到有效字幕，请检查音频、识别语种和服务商';
    useLipSyncEditor.getState().set({ lines });
    await useLipSyncStore
      .getState()
      .patchAndSave({ subtitles: lines, srtPath: answer.srtPath ?? '', asrProvider: engine });
    toast.success(`字幕生成完成，共 ${lines.length} 条`, { id });
    return lines;
  } catch (e) {
    if (mine === subtitleRun) toast.error(failureMessage('字幕生成失败: ', e), { id });
    else toast.dismiss(id);
    return [];
  } finally {
    if (mine === subtitleRun) useLipSyncEditor.getState().set({ subtitlesRunning: false });
  }
}

// The two time boxes of a subtitle line, in their order on the row.
const LINE_TIMES = [
  ['start', '开始时间'],
  ['end', '结束时间'],
] as const;

function storedEngine(p: LipSyncProject): string {
  return p.asrProvider === 'qwenasr' ? 'qk-a01' : p.asrProvider;
}

function useSubtitleSettings(project: LipSyncProject) {
  const aiReady = useLipSyncEditor((s) => s.aiReady) === true;
  const local = projectServiceMode(project) === 'local';
  const languages = useRecognitionLanguages(local && aiReady);
  const [engines, setEngines] = useState<{ id: string; name: string }[]>([]);
  const [lang, setLang] = useState('zh');
  const [engine, setEngine] = useState('');

  useEffect(() => {
    setLang('zh');
    setEngine('');
  }, [project.id]);

  useEffect(() => {
    if (!local || !aiReady) return;
    let current = true;
    GetConfigProvidersByLanguage(lang)
      .then((list) => {
        if (!current) return;
        const next = list.map((p) => ({ id: p.id, name: p.name_zh || p.id }));
        setEngines(next);
        setEngine((e) => {
          if (next.some((x) => x.id === e)) return e;
          const stored = storedEngine(useLipSyncStore.getState().currentProject ?? project);
          return next.some((x) => x.id === stored) ? stored : (next[0]?.id ?? '');
        });
      })
      .catch((e) => {
        console.warn('[LipSync] subtitle engines unavailable', e);
        if (current) setEngines([]);
      });
    return () => {
      current = false;
    };
  }, [local, aiReady, lang, project.id]);

  const chooseEngine = (id: string) => {
    setEngine(id);
    if (languages.length > 0 && !languages.some((l) => l.code === lang)) setLang(languages[0]?.code || 'zh');
  };

  return { languages, engines, lang, setLang, engine, chooseEngine, aiReady, local };
}

// ---- the step ----

export default function StepRender() {
  const project = useLipSyncStore((s) => s.currentProject)!;
  const render = useLipSyncEditor((s) => s.render);
  const lines = useLipSyncEditor((s) => s.lines);
  const box = useLipSyncEditor((s) => s.box);
  const subtitlesRunning = useLipSyncEditor((s) => s.subtitlesRunning);
  const gpu = useGpuStatusStore((s) => s.status);
  const langName = useCloneLanguageName(project.cloneLang || 'zh');
  const settings = useSubtitleSettings(project);
  const [url, setUrl] = useState('');
  const [shownLine, setShownLine] = useState(-1);
  const [playingLine, setPlayingLine] = useState(-1);
  const [fullscreen, setFullscreen] = useState(false);
  const [langQuery, setLangQuery] = useState('');
  const video = useRef<HTMLVideoElement>(null);
  const frame = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const lineEnd = useRef<number | null>(null);
  const resultPath = render.resultPath || project.resultVideoPath;
  const finished = render.status === 'success' || !!project.resultVideoPath;
  const picture = usePictureRect(video, [url], CONTROLS_STRIP_PX);
  const [room, setRoom] = useState({ width: 0, height: 0 });
  // The render button gives way to the progress while the service renders; afterwards the focus
  // goes back to it (or to what the render left: its failure's retry, the subtitles).
  useFocusReturn(render.isRunning, byTestIds('lipsync-render', 'lipsync-render-retry', 'lipsync-generate-subtitles'));

  useEffect(() => {
    let current = true;
    setUrl('');
    if (!finished || !resultPath) return;
    getMediaURL(resultPath)
      .then((u) => {
        if (current) setUrl(u);
      })
      .catch((e) => console.warn('[LipSync] result address unavailable', e));
    return () => {
      current = false;
    };
  }, [resultPath, finished]);

  useEffect(() => {
    const onChange = () => setFullscreen(!!document.fullscreenElement && document.fullscreenElement === frame.current);
    document.addEventListener('fullscreenchange', onChange);
    return () => document.removeEventListener('fullscreenchange', onChange);
  }, []);

  // The room the result's player has: the frame's width, and in full screen its height too.
  useEffect(() => {
    const el = frame.current;
    if (!el) return;
    const measure = () => setRoom({ width: el.clientWidth, height: el.clientHeight });
    measure();
    const observer = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(measure) : null;
    observer?.observe(el);
    return () => observer?.disconnect();
  }, [url, finished]);
  const player = playerSize(
    room.width,
    fullscreen ? room.height - CONTROLS_STRIP_PX : (room.width * 9) / 16,
    picture.frameWidth,
    picture.frameHeight,
  );

  useEffect(() => {
    if (shownLine >= 0 && listRef.current) {
      const row = listRef.current.querySelector<HTMLElement>(`[data-line="${shownLine}"]`);
      row?.scrollIntoView?.({ block: 'nearest' });
    }
  }, [shownLine]);

  const local = projectServiceMode(project) === 'local';
  const gpuBlocked = local && gpu.localAIBlocked;

  const toggleFullscreen = async () => {
    try {
      if (document.fullscreenElement) await document.exitFullscreen();
      else await frame.current?.requestFullscreen();
    } catch {
      toast.error('无法切换全屏播放');
    }
  };

  const onTimeUpdate = () => {
    const v = video.current;
    if (!v) return;
    if (lineEnd.current !== null && v.currentTime >= lineEnd.current) {
      v.pause();
      lineEnd.current = null;
      setPlayingLine(-1);
    }
    if (!v.paused) setShownLine(currentLineIndex(lines, v.currentTime));
  };

  const playLine = async (i: number) => {
    const v = video.current;
    if (!v) return;
    if (playingLine === i) {
      v.pause();
      lineEnd.current = null;
      setPlayingLine(-1);
      return;
    }
    try {
      v.currentTime = lines[i].start + LINE_SEEK_OFFSET;
      lineEnd.current = lines[i].end;
      setPlayingLine(i);
      setShownLine(i);
      await v.play();
    } catch {
      setPlayingLine(-1);
      lineEnd.current = null;
      toast.error('无法播放当前字幕片段');
    }
  };

  const showLine = (i: number) => {
    const v = video.current;
    if (v) {
      v.pause();
      lineEnd.current = null;
      setPlayingLine(-1);
      v.currentTime = lines[i].start + LINE_SEEK_OFFSET;
    }
    setShownLine(i);
  };

  const editLine = (i: number, fields: Partial<LipSyncSubtitle>) => {
    const next = lines.map((l, j) => (j === i ? ({ ...l, ...fields } as LipSyncSubtitle) : l));
    useLipSyncEditor.getState().set({ lines: next });
  };

  const storeLines = () => {
    const next = normaliseSubtitles(useLipSyncEditor.getState().lines);
    useLipSyncEditor.getState().set({ lines: next });
    void useLipSyncStore.getState().patchAndSave({ subtitles: next, srtPath: '' });
  };

  const clearSubtitles = async () => {
    useLipSyncEditor.getState().set({ lines: [] });
    setShownLine(-1);
    await useLipSyncStore.getState().patchAndSave({ subtitles: [], srtPath: '' });
    toast.success('字幕已清除');
  };

  const exportVideo = async (wantSubtitles: boolean) => {
    if (!resultPath) return;
    const p = useLipSyncStore.getState().currentProject!;
    let burn = wantSubtitles ? useLipSyncEditor.getState().lines : [];
    let asked = false;
    if (wantSubtitles && burn.length === 0 && p.dubAudioPath) {
      asked = true;
      if (await showConfirm(SUBTITLE_QUESTION)) {
        burn = await generateSubtitles(settings.engine, settings.lang);
        if (burn.length === 0) return;
      } else {
        wantSubtitles = false;
      }
    }
    const name = proposedExportName(langName, p.cloneLang, burn.length > 0, Date.now());
    let target = '';
    try {
      target = await SelectSaveLocation(name);
    } catch (e) {
      toast.error(failureMessage('导出失败: ', e));
      return;
    }
    if (!target) return;
    const id = toast.loading(burn.length > 0 ? '正在导出视频（含精准字幕烧录）...' : '正在导出视频...');
    const script = scriptForSubtitles(p);
    try {
      if (burn.length > 0) {
        const style = exportStyle(useLipSyncEditor.getState().box);
        await ExportLipSyncWithTimedSubtitle(resultPath, JSON.stringify({ subtitles: burn, style }), target);
      } else if (wantSubtitles && !asked && script.trim()) {
        await ExportLipSyncWithSubtitle(resultPath, script, target);
      } else {
        await SaveLipSyncResult(resultPath, target);
      }
      toast.success('导出成功！', { id });
    } catch (e) {
      toast.error(failureMessage('导出失败: ', e), { id });
    }
  };

  const openOutput = async () => {
    try {
      await OpenFolder(resultPath);
    } catch {
      toast.error('无法打开目录');
    }
  };

  const canGenerate =
    local &&
    !!settings.engine &&
    finished &&
    !!project.dubAudioPath &&
    settings.aiReady &&
    !gpuBlocked &&
    !subtitlesRunning;
  const q = langQuery.trim().toLowerCase();
  const langOptions = settings.languages
    .filter((l) => !q || l.name.toLowerCase().includes(q) || l.code.toLowerCase().includes(q))
    .map((l) => ({ value: l.code, label: l.name || l.code }));
  if (!langOptions.some((o) => o.value === settings.lang)) {
    langOptions.unshift({
      value: settings.lang,
      label: settings.languages.find((l) => l.code === settings.lang)?.name || settings.lang,
    });
  }
  const engineName = settings.engines.find((e) => e.id === settings.engine)?.name || settings.engine;
  const langLabel = settings.languages.find((l) => l.code === settings.lang)?.name || settings.lang;
  const boxText = shownLine >= 0 && shownLine < lines.length ? lines[shownLine].text : '';

  return (
    <div className="grid gap-4 xl:grid-cols-[minmax(0,1fr)_minmax(0,1.35fr)]">
      <RenderPanel langName={langName} />
      <div className="space-y-4">
        <SectionCard title="生成结果预览" icon={<Play className="h-4 w-4" />}>
          {finished && url ? (
            <div className="space-y-3" data-testid="lipsync-result">
              {render.status === 'failed' && (
                <p
                  role="alert"
                  className="flex items-start gap-2 rounded-lg border border-red-500/30 bg-red-500/5 p-2.5 text-xs text-red-700 dark:text-red-300"
                  data-testid="lipsync-rerender-failed"
                >
                  <XCircle className="mt-0.5 h-3.5 w-3.5 shrink-0" />
                  <span className="min-w-0 break-words">
                    {`重新生成失败：${render.error || render.message || '后端推理程序出错，请检查输入文件。'}；已保留上一次的生成结果`}
                  </span>
                </p>
              )}
              <div ref={frame} className="relative overflow-hidden rounded-lg bg-black">
                <video
                  ref={video}
                  src={url}
                  controls
                  style={player ?? undefined}
                  className={cx(
                    'mx-auto block bg-black object-contain object-top',
                    !player && (fullscreen ? 'h-screen w-full' : 'aspect-video w-full'),
                  )}
                  onTimeUpdate={onTimeUpdate}
                  onPause={() => {
                    lineEnd.current = null;
                    setPlayingLine(-1);
                  }}
                  data-testid="lipsync-result-video"
                />
                {boxText && (
                  <SubtitleBoxOverlay
                    picture={picture}
                    box={box}
                    text={boxText}
                    onChange={(b) => useLipSyncEditor.getState().set({ box: b })}
                  />
                )}
                <IconButton
                  label={fullscreen ? '退出全屏' : '全屏播放'}
                  className="absolute top-2 right-2 h-8 w-8 bg-black/40 text-white hover:bg-black/60 hover:text-white"
                  onClick={() => void toggleFullscreen()}
                >
                  {fullscreen ? <Minimize2 className="h-4 w-4" /> : <Maximize2 className="h-4 w-4" />}
                </IconButton>
              </div>
              {lines.length > 0 && (
                <div className="flex flex-wrap items-center gap-2 text-xs text-ink-2">
                  <span>{`预览 ${lines.length} 条精准字幕，导出时将烧录到视频`}</span>
                  <span className="ml-auto flex items-center gap-1">
                    <IconButton
                      label="缩小字幕"
                      className="h-7 w-7"
                      onClick={() => useLipSyncEditor.getState().set({ box: changeFontSize(box, -FONT_STEP) })}
                      data-testid="lipsync-font-smaller"
                    >
                      <Minus className="h-3.5 w-3.5" />
                    </IconButton>
                    <span className="w-10 text-center font-mono">{box.fontSize}</span>
                    <IconButton
                      label="放大字幕"
                      className="h-7 w-7"
                      onClick={() => useLipSyncEditor.getState().set({ box: changeFontSize(box, FONT_STEP) })}
                      data-testid="lipsync-font-larger"
                    >
                      <Plus className="h-3.5 w-3.5" />
                    </IconButton>
                  </span>
                </div>
              )}
              <div className="flex flex-wrap gap-2">
                <Button
                  variant="primary"
                  size="sm"
                  onClick={() => void keepingFocus(() => exportVideo(true), byTestIds('lipsync-export-with'))}
                  data-testid="lipsync-export-with"
                >
                  <Download className="h-3.5 w-3.5" /> {lines.length > 0 ? '导出（含字幕）' : '导出保存视频'}
                </Button>
                {lines.length > 0 && (
                  <Button
                    size="sm"
                    onClick={() => void keepingFocus(() => exportVideo(false), byTestIds('lipsync-export-without'))}
                    data-testid="lipsync-export-without"
                  >
                    导出（无字幕）
                  </Button>
                )}
                <Button size="sm" onClick={() => void openOutput()}>
                  <FolderOpen className="h-3.5 w-3.5" /> 打开输出文件夹
                </Button>
              </div>
            </div>
          ) : render.status === 'failed' ? (
            <div
              className="space-y-2 rounded-lg border border-red-500/30 bg-red-500/5 p-4"
              data-testid="lipsync-render-failed"
            >
              <p className="flex items-center gap-2 text-sm font-medium text-red-600 dark:text-red-400">
                <XCircle className="h-4 w-4" /> 渲染失败
              </p>
              <p className="text-xs text-ink-2">{render.error || '后端推理程序出错，请检查输入文件。'}</p>
              <Button
                size="sm"
                onClick={() => useLipSyncEditor.getState().set({ render: IDLE_RENDER })}
                data-testid="lipsync-render-retry"
              >
                关闭错误，重试
              </Button>
            </div>
          ) : render.isRunning ? (
            <div className="flex aspect-video flex-col items-center justify-center gap-2 rounded-lg border border-dashed border-line-strong text-center">
              <Spinner className="h-6 w-6 text-accent" />
              <p className="text-sm font-medium text-ink">数字人引擎渲染中</p>
              <p className="text-xs text-ink-3">正在逐帧驱动口型，请耐心等待...</p>
            </div>
          ) : (
            <div className="flex aspect-video items-center justify-center rounded-lg border border-dashed border-line-strong text-sm text-ink-3">
              等待任务渲染完成即可预览结果
            </div>
          )}
        </SectionCard>
        <SectionCard title="字幕生成（可选）" icon={<Captions className="h-4 w-4" />}>
          <div className="space-y-3" data-testid="lipsync-subtitle-panel">
            {local && !settings.aiReady ? (
              <div className="flex items-center gap-3 rounded-lg bg-amber-500/10 p-3 text-xs text-amber-800 dark:text-amber-200">
                <span className="flex-1">
                  翻译服务未启动，字幕生成需要翻译服务支持。请使用页面顶部的按钮启动翻译服务。
                </span>
                <Button
                  size="sm"
                  onClick={() =>
                    void CheckAIServerReady()
                      .then((ok) => useLipSyncEditor.getState().set({ aiReady: ok === true }))
                      .catch(() => useLipSyncEditor.getState().set({ aiReady: false }))
                  }
                >
                  重试
                </Button>
              </div>
            ) : null}
            <div className="grid gap-3 sm:grid-cols-2">
              <Field label="ASR 服务商">
                {settings.engines.length === 0 ? (
                  <p className="py-2 text-xs text-ink-3">暂无可用服务商</p>
                ) : (
                  <Select
                    value={settings.engine}
                    onValueChange={settings.chooseEngine}
                    options={settings.engines.map((e) => ({ value: e.id, label: e.name }))}
                    label="ASR 服务商"
                  />
                )}
              </Field>
              <Field label="识别语种">
                <div className="flex gap-2">
                  <div className="w-28 shrink-0">
                    <TextInput
                      value={langQuery}
                      onChange={(e) => setLangQuery(e.target.value)}
                      placeholder="搜索语种..."
                      aria-label="搜索识别语种"
                    />
                  </div>
                  {q && langOptions.length <= 1 && !settings.languages.some((l) => l.name.toLowerCase().includes(q)) ? (
                    <p className="py-2 text-xs text-ink-3">无匹配语种</p>
                  ) : (
                    <Select
                      value={settings.lang}
                      onValueChange={settings.setLang}
                      options={langOptions}
                      label="识别语种"
                      className="min-w-0 flex-1"
                    />
                  )}
                </div>
              </Field>
            </div>
            <Button
              variant="primary"
              size="sm"
              onClick={() =>
                void keepingFocus(
                  () => generateSubtitles(settings.engine, settings.lang),
                  byTestIds('lipsync-generate-subtitles'),
                )
              }
              disabled={!canGenerate}
              title={!finished ? '请先生成对口型视频' : gpuBlocked ? GPU_BUSY_TIP : undefined}
              data-testid="lipsync-generate-subtitles"
            >
              {subtitlesRunning && <Spinner className="h-3.5 w-3.5" />}
              {subtitlesRunning ? '生成中...' : lines.length > 0 ? '重新生成字幕' : '生成字幕'}
            </Button>
            {lines.length > 0 && (
              <div className="space-y-2">
                <div className="flex items-center justify-between text-xs text-ink-2">
                  <span data-testid="lipsync-subtitle-head">{`共 ${lines.length} 条字幕（${engineName} · ${langLabel}）`}</span>
                  <Button size="sm" variant="ghost" onClick={() => void clearSubtitles()}>
                    <Trash2 className="h-3.5 w-3.5" /> 清除字幕
                  </Button>
                </div>
                <div ref={listRef} className="max-h-80 space-y-1.5 overflow-y-auto pr-1">
                  {lines.map((l, i) => (
                    <div
                      key={i}
                      data-line={i}
                      onClick={() => showLine(i)}
                      className={cx(
                        'grid grid-cols-[auto_auto_5rem_5rem_1fr] items-center gap-2 rounded-lg border px-2 py-1.5',
                        i === shownLine ? 'border-accent bg-accent-soft/40' : 'border-line bg-surface',
                      )}
                      data-testid="lipsync-subtitle-line"
                    >
                      <span className="w-6 text-center text-[11px] text-ink-3">{l.index || i + 1}</span>
                      <IconButton
                        label={playingLine === i ? '暂停当前字幕片段' : '播放当前字幕片段'}
                        className="h-7 w-7"
                        onClick={(e) => {
                          e.stopPropagation();
                          void playLine(i);
                        }}
                      >
                        {playingLine === i ? <Pause className="h-3.5 w-3.5" /> : <Play className="h-3.5 w-3.5" />}
                      </IconButton>
                      {LINE_TIMES.map(([edge, label]) => (
                        <TextInput
                          key={edge}
                          type="number"
                          step={0.01}
                          value={String(l[edge])}
                          onChange={(e) => editLine(i, { [edge]: e.target.value as unknown as number })}
                          onBlur={storeLines}
                          className="h-8 px-2 text-xs"
                          aria-label={label}
                          data-testid={`lipsync-line-${edge}`}
                        />
                      ))}
                      <TextInput
                        value={l.text}
                        onChange={(e) => editLine(i, { text: e.target.value })}
                        onBlur={storeLines}
                        className="h-8 text-xs"
                        aria-label="字幕文本"
                        data-testid="lipsync-line-text"
                      />
                    </div>
                  ))}
                </div>
              </div>
            )}
          </div>
        </SectionCard>
      </div>
    </div>
  );
}
