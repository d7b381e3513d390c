// The lip-sync editor: header with the project's name and the service chips, the step bar, and
// the four steps. The editor owns the readiness checks and the render and clone event listeners;
// all of them end with the view or start afresh when another project opens.
import { useCallback, useEffect, useRef, useState } from 'react';
import { ArrowLeft, ArrowRight, Check, FolderOpen, RefreshCw } from 'lucide-react';
import { CheckAIServerReady, CheckLipSyncReady, OpenLipSyncProjectFolder, subscribe } from '../../bridge';
import type { ActiveLipSyncState } from '../../bridge/lipsyncMethods';
import { LogViewerButton } from '../../components/LogViewerDialog';
import { Badge, Button, IconButton, TextInput, cx } from '../../components/ui';
import { failureMessage, toast } from '../../lib/toast';
import { projectServiceMode, useLipSyncStore } from '../../stores/lipSyncStore';
import { useLipSyncEditor } from './editorState';
import { READY_CHECK_MS, acceptCloneProgress, stepMarks } from './logic';
import ServiceBanners, { usePeriodicCheck } from './ServiceBanners';
import StepFaceVideo from './StepFaceVideo';
import StepRender, { applyRenderEvent, dropSubtitleRun } from './StepRender';
import StepScript from './StepScript';
import StepVoice from './StepVoice';
import { dropExtraction } from './narration';

const STEPS = [
  { title: '原视频', hint: '要对口型的视频' },
  { title: '文案', hint: '要说出的内容' },
  { title: '配音音色', hint: '克隆参考音色并配音' },
  { title: '生成视频', hint: '渲染对口型视频' },
];

function NameEditor() {
  const project = useLipSyncStore((s) => s.currentProject);
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  if (!project) return null;
  const shown = project.id ? project.name || '未命名项目' : '新建对口型项目';
  const commit = () => {
    setEditing(false);
    const name = text.trim();
    if (name && project.id && name !== project.name) void useLipSyncStore.getState().patchAndSave({ name });
  };
  if (editing) {
    return (
      <TextInput
        autoFocus
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === 'Enter') commit();
          if (e.key === 'Escape') setEditing(false);
        }}
        aria-label="项目名称"
        className="h-8 max-w-xs"
        data-testid="lipsync-name-input"
      />
    );
  }
  return (
    <button
      type="button"
      onClick={() => {
        if (!project.id) return;
        setText(project.name);
        setEditing(true);
      }}
      className="max-w-xs truncate rounded-md px-1.5 py-0.5 text-left text-[15px] font-semibold text-ink hover:bg-surface-3 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent/60"
      title={shown}
      data-testid="lipsync-project-name"
    >
      {shown}
    </button>
  );
}

function Chip({ label, ready, text }: { label: string; ready: boolean; text: string }) {
  return (
    <span title={text}>
      <Badge tone={ready ? 'green' : 'amber'}>
        {label} {ready ? '就绪' : '未就绪'}
      </Badge>
    </span>
  );
}

export default function LipSyncEditor() {
  const project = useLipSyncStore((s) => s.currentProject);
  const projectId = project?.id ?? '';
  const remote = project ? projectServiceMode(project) === 'remote' : false;
  const step = useLipSyncEditor((s) => s.step);
  const aiReady = useLipSyncEditor((s) => s.aiReady);
  const dhReady = useLipSyncEditor((s) => s.dhReady);
  const aiText = useLipSyncEditor((s) => s.aiText);
  const dhText = useLipSyncEditor((s) => s.dhText);
  const renderStatus = useLipSyncEditor((s) => s.render.status);
  const aiBusy = useRef(false);
  const alive = useRef(true);

  // Another project (or the same one reopened) starts every display afresh on step 1.
  useEffect(() => {
    const p = useLipSyncStore.getState().currentProject;
    useLipSyncEditor.getState().reset(p?.subtitles ? [...p.subtitles] : []);
    dropExtraction();
    dropSubtitleRun();
  }, [projectId]);

  const checkDH = useCallback(async () => {
    try {
      const ok = await CheckLipSyncReady();
      if (!alive.current) return;
      useLipSyncEditor
        .getState()
        .set({ dhReady: ok === true, dhText: ok ? 'DH 渲染服务就绪' : 'DH 渲染进程启动中...' });
    } catch {
      if (alive.current) useLipSyncEditor.getState().set({ dhReady: false, dhText: 'DH 渲染服务未就绪' });
    }
  }, []);

  const checkAI = useCallback(async () => {
    if (aiBusy.current) return;
    aiBusy.current = true;
    try {
      const ok = (await CheckAIServerReady()) === true;
      if (alive.current)
        useLipSyncEditor.getState().set({ aiReady: ok, aiText: ok ? '翻译服务就绪' : '翻译服务未启动' });
    } catch {
      if (alive.current) useLipSyncEditor.getState().set({ aiReady: false, aiText: '翻译服务未启动' });
    } finally {
      aiBusy.current = false;
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    void checkDH();
  }, [checkDH]);

  useEffect(() => {
    if (remote) return;
    void checkAI();
    const timer = setInterval(() => void checkAI(), READY_CHECK_MS);
    return () => clearInterval(timer);
  }, [remote, checkAI]);

  // The banner's own periodic check keeps the render button's readiness current too.
  const [bannerDH, recheckBannerDH] = usePeriodicCheck(CheckLipSyncReady, !remote);
  useEffect(() => {
    if (bannerDH === null) return;
    const s = useLipSyncEditor.getState();
    if (bannerDH !== s.dhReady)
      s.set({ dhReady: bannerDH, dhText: bannerDH ? 'DH 渲染服务就绪' : 'DH 渲染进程启动中...' });
  }, [bannerDH]);

  // Render and narration progress of this project.
  useEffect(() => {
    const offRender = subscribe('lipsync:progress', (payload: Partial<ActiveLipSyncState>) =>
      applyRenderEvent(payload),
    );
    const offClone = subscribe('dhclone:progress', (payload) => {
      const editor = useLipSyncEditor.getState();
      const shown = acceptCloneProgress(
        payload,
        editor.pendingClone,
        useLipSyncStore.getState().currentProject?.id ?? '',
      );
      if (shown) editor.set({ clone: shown });
    });
    return () => {
      offRender();
      offClone();
    };
  }, []);

  // Leaving the editor drops the pending narration request and its toast.
  useEffect(() => () => useLipSyncEditor.getState().reset([]), []);

  if (!project) return null;
  const marks = stepMarks(project, renderStatus, step);
  const setStep = (n: number) => useLipSyncEditor.getState().set({ step: Math.min(4, Math.max(1, n)) });

  const openFolder = async () => {
    try {
      await OpenLipSyncProjectFolder(project.id);
    } catch (e) {
      toast.error(failureMessage('打开项目文件夹失败：', e));
    }
  };

  return (
    <div className="flex h-full flex-col" data-testid="lipsync-editor">
      <header className="flex min-h-16 shrink-0 flex-wrap items-center gap-3 border-b border-line bg-surface/80 px-6 py-2">
        <Button variant="ghost" size="sm" onClick={() => useLipSyncStore.getState().closeProject()}>
          <ArrowLeft className="h-4 w-4" /> 返回项目列表
        </Button>
        <NameEditor />
        <IconButton
          label="打开当前项目文件夹"
          tooltip={project.id ? '打开当前项目文件夹' : '请先创建或选择项目'}
          disabled={!project.id}
          onClick={() => void openFolder()}
        >
          <FolderOpen className="h-[18px] w-[18px]" />
        </IconButton>
        <LogViewerButton source="digital-human" />
        <Badge tone={remote ? 'violet' : 'blue'}>{remote ? '云端项目（暂未开放）' : '本地项目'}</Badge>
        {!remote && (
          <div className="ml-auto flex items-center gap-2" data-testid="lipsync-service-chips">
            <Chip label="翻译服务:" ready={aiReady === true} text={aiText} />
            <Chip label="DH:" ready={dhReady} text={dhText} />
            <Button
              size="sm"
              variant="ghost"
              onClick={() => {
                void checkAI();
                void checkDH();
              }}
            >
              <RefreshCw className="h-3.5 w-3.5" /> 重试连接服务
            </Button>
          </div>
        )}
      </header>
      <nav
        className="flex shrink-0 items-center gap-2 border-b border-line bg-surface-2 px-6 py-2.5"
        aria-label="步骤"
        data-top-bar
      >
        {STEPS.map((s, i) => {
          const n = i + 1;
          const current = n === step;
          return (
            <div key={s.title} className="flex min-w-0 flex-1 items-center gap-2">
              <button
                type="button"
                onClick={() => setStep(n)}
                aria-current={current ? 'step' : undefined}
                data-testid={`lipsync-step-${n}`}
                className={cx(
                  'flex min-w-0 flex-1 items-center gap-2.5 rounded-lg px-2.5 py-1.5 text-left transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent/60',
                  current ? 'bg-accent-soft' : 'hover:bg-surface-3',
                )}
              >
                <span
                  className={cx(
                    'flex h-7 w-7 shrink-0 items-center justify-center rounded-full text-xs font-semibold',
                    marks[i]
                      ? 'bg-emerald-500 text-white'
                      : current
                        ? 'bg-accent text-white'
                        : 'bg-surface-3 text-ink-2',
                  )}
                >
                  {marks[i] ? <Check className="h-4 w-4" aria-label="已完成" /> : n}
                </span>
                <span className="min-w-0">
                  <span className={cx('block truncate text-[13px] font-medium', current ? 'text-accent' : 'text-ink')}>
                    {s.title}
                  </span>
                  <span className="block truncate text-[11px] text-ink-3">{s.hint}</span>
                </span>
              </button>
              {n < 4 && <ArrowRight className="h-4 w-4 shrink-0 text-ink-3" />}
            </div>
          );
        })}
      </nav>
      <main className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto w-full max-w-6xl space-y-4 px-6 py-5">
          <ServiceBanners
            aiReady={aiReady}
            dhReady={bannerDH}
            remote={remote}
            onLaunched={() => {
              void checkAI();
              recheckBannerDH();
            }}
          />
          {step === 1 && <StepFaceVideo />}
          {step === 2 && <StepScript />}
          {step === 3 && <StepVoice />}
          {step === 4 && <StepRender />}
          <div className="flex items-center justify-between border-t border-line pt-4">
            <Button size="sm" onClick={() => setStep(step - 1)} disabled={step <= 1}>
              <ArrowLeft className="h-3.5 w-3.5" /> 上一步
            </Button>
            {/* The script step ends in its own "下一步" beside its other actions; one is enough. The
                last step has nowhere further to go. */}
            {step !== 2 && step < 4 && (
              <Button size="sm" variant="primary" onClick={() => setStep(step + 1)} data-testid="lipsync-next">
                下一步 <ArrowRight className="h-3.5 w-3.5" />
              </Button>
            )}
          </div>
        </div>
      </main>
    </div>
  );
}
