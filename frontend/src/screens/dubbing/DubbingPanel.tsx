// The dubbing panel of the editor's sidebar: "全部生成配音" with its configuration dialog, the
// progress of the run and its cancel.
import { useEffect, useMemo, useState } from 'react';
import { AlertTriangle, Mic2, Wand2 } from 'lucide-react';
import { CancelDubbing, GenerateDubbingWithMode, GetProject, GetSupportedLanguageCapabilities } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { Button, Dialog, Field, ProgressBar, Select, Tooltip } from '../../components/ui';
import { useDubbingModelsUnlimited } from '../../hooks/providerLists';
import { toast } from '../../lib/toast';
import { useAIServiceStatusStore } from '../../stores/aiServiceStatusStore';
import { useEditorBusyStore } from '../../stores/editorBusyStore';
import { useGpuStatusStore } from '../../stores/gpuStatusStore';
import { useLanguageDubbingStore } from '../../stores/languageDubbingStore';
import { useProjectStore } from '../../stores/projectStore';
import { useResourceStore } from '../../stores/resourceStore';
import type { Project } from '../../types/models';
import { modelDisplayName, projectModel } from './dubbingLogic';
import { LipSyncBox } from './LipSyncBox';
import { useDubbingProgress } from './useDubbingProgress';
import { useLipSyncCheck } from './useLipSyncCheck';

export const NO_TRANSLATION = '请先完成翻译再生成配音';
export const DUBBING_POLL_MS = 2000;

export async function reloadOpenProject(projectId: string): Promise<void> {
  try {
    const fresh = await GetProject(projectId);
    const store = useProjectStore.getState();
    if (store.currentProject?.id === fresh.id) store.setCurrentProject(fresh);
  } catch (e) {
    console.error('Failed to fetch updated project:', e);
  }
}

// The installed voice-clone models (null until known, or when the mode installs nothing).
export function useInstalledModels(enabled: boolean): string[] | null {
  const [installed, setInstalled] = useState<string[] | null>(null);
  useEffect(() => {
    if (!enabled) return;
    let live = true;
    GetSupportedLanguageCapabilities('clone').then(
      (caps) => live && setInstalled(caps.available ?? null),
      (e) => console.warn('[Dubbing] 已安装模型读取失败', e),
    );
    return () => {
      live = false;
    };
  }, [enabled]);
  return installed;
}

export const vramWarning = (totalGB: number) =>
  `当前显存约 ${totalGB.toFixed(1)} GB（小于 12 GB），不建议连续切换克隆模型。若配音明显变慢，请先停止任务，再重启客户端并重新启动本地 AI 服务；仅关闭页面不会释放模型。`;

function DubbingConfigDialog({
  open,
  onClose,
  project,
  mode,
}: {
  open: boolean;
  onClose: () => void;
  project: Project;
  mode: string;
}) {
  const langs = useMemo(() => (open && project.tgtLang ? [project.tgtLang] : []), [open, project.tgtLang]);
  const models = useDubbingModelsUnlimited(langs, mode);
  const installed = useInstalledModels(open && mode === 'local');
  const aiReady = useAIServiceStatusStore((s) => s.status === 'ready');
  const gpu = useGpuStatusStore((s) => s.status);
  const lipStep = project.analysisSteps?.lipsync;
  const lipSync = useLipSyncCheck(!!lipStep && lipStep.status !== 'disabled');
  const [model, setModel] = useState('');
  const offered = models.data ?? [];

  useEffect(() => {
    if (!open) return;
    lipSync.reset(!!lipStep && lipStep.status !== 'disabled');
  }, [open]);

  useEffect(() => {
    if (offered.length === 0) return;
    const recorded = projectModel(project);
    setModel((cur) =>
      offered.some((m) => m.id === cur) ? cur : offered.some((m) => m.id === recorded) ? recorded : offered[0].id,
    );
  }, [offered, project]);

  const notInstalled = mode === 'local' && !!installed && !!model && !installed.includes(model);
  const blockedReason = !aiReady
    ? '请先在功能中心启动本地 AI 服务'
    : gpu.localAIBlocked
      ? '本地GPU使用中，请等待当前任务结束或暂停剧集后再操作。'
      : '';
  const disabled =
    lipSync.checking || models.loading || !!models.error || offered.length === 0 || !model || !!blockedReason;

  const start = async () => {
    if (notInstalled) {
      onClose();
      useResourceStore.getState().openSetupDialog();
      return;
    }
    if (!(await lipSync.recheck())) return;
    onClose();
    const busy = useEditorBusyStore.getState();
    busy.setBusy('dubbing', true);
    useLanguageDubbingStore.getState().setDubbingError('');
    try {
      await GenerateDubbingWithMode(project.id, model, {}, mode, false, lipSync.enabled);
    } catch (e) {
      toast.error(errorText(e) || '配音生成失败');
    } finally {
      useEditorBusyStore.getState().setBusy('dubbing', false);
      await reloadOpenProject(project.id);
    }
  };

  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="配音配置"
      icon={<Mic2 className="h-4 w-4 text-accent" />}
      width="max-w-lg"
      testId="dubbing-config"
      footer={
        <>
          <Button variant="ghost" onClick={onClose}>
            取消
          </Button>
          <Button variant="primary" disabled={disabled} onClick={() => void start()} data-testid="dubbing-start">
            {lipSync.checking ? '正在检查数字人服务...' : models.loading ? '加载中...' : '开始生成'}
          </Button>
        </>
      }
    >
      <div className="space-y-4">
        <Field label="服务模式">
          <p className="text-sm text-ink">{mode === 'local' ? '本地服务' : mode}</p>
        </Field>
        <Field label="声音模型">
          {models.error ? (
            <p className="text-xs text-red-500">{models.error}</p>
          ) : !models.loading && offered.length === 0 ? (
            <p className="text-xs text-ink-3">无可用模型</p>
          ) : (
            <Select
              label="声音模型"
              value={model}
              onValueChange={setModel}
              placeholder="加载中..."
              options={offered.map((m) => ({ value: m.id, label: m.name || modelDisplayName(m.id) }))}
              testId="dubbing-model"
            />
          )}
          {notInstalled && (
            <p className="text-xs text-amber-600 dark:text-amber-400">当前声音模型尚未安装，前往资源管理下载</p>
          )}
        </Field>
        {gpu.totalGB > 0 && gpu.totalGB < 12 && (
          <p className="flex gap-1.5 rounded-lg bg-amber-500/10 px-3 py-2 text-xs text-amber-700 dark:text-amber-300">
            <AlertTriangle className="mt-0.5 h-3.5 w-3.5 shrink-0" />
            {vramWarning(gpu.totalGB)}
          </p>
        )}
        <label className="flex items-center gap-2 text-sm text-ink-3" title="暂时未开放此功能">
          <input type="checkbox" checked={false} disabled className="h-4 w-4" />
          精细配音
          <span className="text-xs">暂时未开放此功能</span>
        </label>
        <LipSyncBox
          label="开启精准对口型（整段）"
          note="当前版本在单角色连续正面视频中效果较好，暂不支持多人场景，敬请期待。"
          check={lipSync}
        />
        {blockedReason && <p className="text-xs text-amber-600 dark:text-amber-400">{blockedReason}</p>}
      </div>
    </Dialog>
  );
}

export function DubbingPanel({ project, mode }: { project: Project; mode: string }) {
  const busyDubbing = useEditorBusyStore((s) => !!s.busy.dubbing);
  const dubbingError = useLanguageDubbingStore((s) => s.dubbingError);
  const [open, setOpen] = useState(false);
  // An all-language run reports on its own scale over all languages (the covering view shows it);
  // the server's progress of the one language being dubbed is not shown beside it.
  const batch = useLanguageDubbingStore((s) => s.allLanguagesRunning);
  const batchEntry = useProjectStore((s) => !!s.mainProject && !!s.cloning[s.mainProject.id]);
  const running = busyDubbing || project.status === 'dubbing';
  const progress = useDubbingProgress(running && !batch && !batchEntry, DUBBING_POLL_MS);
  const translated = (project.subtitles ?? []).some((s) => !s.isBgm && s.textTranslated.trim() !== '');
  if ((project.subtitles ?? []).length === 0) return null;

  const reading = progress.reading;
  const review = reading?.status === 'needs_review';
  const failed = reading?.status === 'error';

  const cancel = async () => {
    try {
      await CancelDubbing(project.id);
    } catch (e) {
      const text = errorText(e);
      if (text.includes('云端') || text.includes('无法取消')) toast.error(text);
      else console.warn('[Dubbing] 取消配音失败', e);
    }
    useLanguageDubbingStore.getState().setDubbingError('');
    await reloadOpenProject(project.id);
  };

  const button = (
    <Button
      size="sm"
      variant="subtle"
      className="h-7"
      disabled={!translated || running}
      onClick={() => setOpen(true)}
      data-testid="dub-all-lines"
    >
      <Wand2 className="h-3.5 w-3.5" />
      {running ? (review ? '待处理 · 正在保存结果' : '生成中...') : '全部生成配音'}
    </Button>
  );
  return (
    <div className="space-y-1.5 border-b border-line px-3 py-2" data-testid="dubbing-panel">
      <div className="flex items-center gap-2">
        <Mic2 className="h-4 w-4 text-accent" />
        <span className="text-xs font-medium text-ink-2">配音</span>
        <span className="ml-auto inline-flex">
          {translated ? (
            button
          ) : (
            <Tooltip content={NO_TRANSLATION}>
              <span className="inline-flex" tabIndex={0}>
                {button}
              </span>
            </Tooltip>
          )}
        </span>
      </div>
      {running && !batch && !batchEntry && (
        <div className="space-y-1" data-testid="dubbing-progress" role="status">
          {failed ? (
            <div className="flex items-center gap-2 text-xs text-red-500">
              <span className="flex-1">{reading?.message || '配音服务连接失败'}</span>
              <Button size="sm" variant="secondary" className="h-6" onClick={() => void cancel()}>
                取消配音
              </Button>
            </div>
          ) : (
            <>
              <div className="flex items-center gap-2 text-xs text-ink-2">
                <span className="min-w-0 flex-1 truncate">{reading?.message || '正在生成配音...'}</span>
                <span className="font-mono tabular-nums">{Math.round(reading?.progress ?? 0)}%</span>
                <Button size="sm" variant="ghost" className="h-6" disabled={review} onClick={() => void cancel()}>
                  取消
                </Button>
              </div>
              <ProgressBar value={reading?.progress ?? 0} />
            </>
          )}
          {progress.error && <p className="text-xs text-amber-600 dark:text-amber-400">{progress.error}</p>}
        </div>
      )}
      {!running && dubbingError && <p className="text-xs text-red-500">{dubbingError}</p>}
      <DubbingConfigDialog open={open} onClose={() => setOpen(false)} project={project} mode={mode} />
    </div>
  );
}
