// "全部语种配音": one installed voice model per language ("自动推荐" leaves the choice to the
// application), lip-sync, and the start of the all-language run.
import { useEffect, useState } from 'react';
import { Mic2 } from 'lucide-react';
import { CloneAllLanguages, GetModelsForMode, GetProject, GetSupportedLanguageCapabilities } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import type { Model } from '../../bridge/mirrors';
import { Button, Dialog, Select, Spinner } from '../../components/ui';
import { showProgress, toast } from '../../lib/toast';
import { useAIServiceStatusStore } from '../../stores/aiServiceStatusStore';
import { useGpuStatusStore } from '../../stores/gpuStatusStore';
import { useLanguageDubbingStore } from '../../stores/languageDubbingStore';
import { useResourceStore } from '../../stores/resourceStore';
import type { Project } from '../../types/models';
import { automaticModel, initialLanguageChoice, modelDisplayName, projectModel } from './dubbingLogic';
import { LipSyncBox } from './LipSyncBox';
import { useLipSyncCheck } from './useLipSyncCheck';
import { allLanguagesToastId } from './languageEvents';

interface LanguageModels {
  lang: string;
  offered: Model[];
  // The server listed models for the language but none is installed.
  noneInstalled: boolean;
}

const label = (m: Model) => m.name || modelDisplayName(m.id);

export function AllLanguageDubbingDialog({
  open,
  onClose,
  main,
  nameOf,
}: {
  open: boolean;
  onClose: () => void;
  main: Project;
  nameOf: (code: string) => string;
}) {
  const [rows, setRows] = useState<LanguageModels[] | null>(null);
  const [loadError, setLoadError] = useState('');
  const [choice, setChoice] = useState<Record<string, string>>({});
  const [starting, setStarting] = useState(false);
  const aiReady = useAIServiceStatusStore((s) => s.status === 'ready');
  const gpuBlocked = useGpuStatusStore((s) => s.status.localAIBlocked);
  const lipSync = useLipSyncCheck(false);
  const mode = (main.serviceMode || 'local').trim().toLowerCase() || 'local';
  const children = main.langChildren ?? [];

  useEffect(() => {
    if (!open) return;
    let live = true;
    setRows(null);
    setLoadError('');
    lipSync.reset(false);
    void (async () => {
      try {
        const caps = await GetSupportedLanguageCapabilities('clone');
        const installed = new Set(caps.available ?? []);
        const loaded = await Promise.all(
          children.map(async (c) => {
            const [models, child] = await Promise.all([GetModelsForMode(c.lang, mode), GetProject(c.projectId)]);
            const offered = mode === 'local' ? models.filter((m) => installed.has(m.id)) : models;
            return { row: { lang: c.lang, offered, noneInstalled: models.length > 0 && offered.length === 0 }, child };
          }),
        );
        if (!live) return;
        setRows(loaded.map((x) => x.row));
        setChoice(
          Object.fromEntries(
            loaded.map((x) => [x.row.lang, initialLanguageChoice(projectModel(x.child), x.row.offered)]),
          ),
        );
      } catch (e) {
        console.warn('[CloneAllLangs] 模型加载失败', e);
        if (live) setLoadError('配音模型能力加载失败，请确认服务正常后重试');
      }
    })();
    return () => {
      live = false;
    };
    // Loaded again each time the dialog opens.
  }, [open]);

  const chosenValid =
    !!rows &&
    rows.length === children.length &&
    rows.every(
      (r) => r.offered.length > 0 && (choice[r.lang] === '' || r.offered.some((m) => m.id === choice[r.lang])),
    );

  const start = async () => {
    if (!chosenValid || !rows) {
      toast.error('请等待模型加载完成，并为每个目标语种选择支持的配音模型');
      return;
    }
    if (!aiReady) {
      toast.error('本地 AI 服务未启动或尚未就绪');
      return;
    }
    if (gpuBlocked) {
      toast.error('本地GPU正在处理其他任务，请等待完成或暂停剧集后再操作');
      return;
    }
    if (!(await lipSync.recheck())) return;
    setStarting(true);
    const langModels = Object.fromEntries(rows.map((r) => [r.lang, choice[r.lang] ?? '']));
    useLanguageDubbingStore.getState().startAll(
      main.id,
      rows.map((r) => r.lang),
    );
    try {
      await CloneAllLanguages(main.id, langModels, mode, lipSync.enabled);
      // The run's summary takes this toast's place; a run that ended before the start answered
      // has shown it already.
      if (useLanguageDubbingStore.getState().allLanguagesRunning)
        showProgress(allLanguagesToastId(main.id), '开始为所有语种生成配音…');
      onClose();
    } catch (e) {
      useLanguageDubbingStore.getState().finishAll();
      toast.error(`启动配音失败: ${errorText(e)}`);
    } finally {
      setStarting(false);
    }
  };

  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="全部语种配音"
      icon={<Mic2 className="h-4 w-4 text-accent" />}
      width="max-w-lg"
      testId="all-language-dubbing"
      footer={
        <>
          <Button variant="ghost" onClick={onClose}>
            取消
          </Button>
          <Button
            variant="primary"
            disabled={starting || lipSync.checking || !rows}
            onClick={() => void start()}
            data-testid="all-language-start"
          >
            {lipSync.checking ? '正在检查数字人服务...' : '开始全部语种配音'}
          </Button>
        </>
      }
    >
      <div className="space-y-4">
        {loadError && <p className="text-xs text-red-500">{loadError}</p>}
        {!rows && !loadError && (
          <p className="flex items-center gap-2 text-xs text-ink-3">
            <Spinner className="h-3.5 w-3.5" /> 加载中...
          </p>
        )}
        {rows?.map((r) => {
          const auto = automaticModel(r.offered);
          return (
            <div key={r.lang} className="grid grid-cols-[6rem_1fr] items-start gap-3">
              <span className="pt-2 text-sm font-medium text-ink">{nameOf(r.lang)}</span>
              <div className="space-y-1">
                <Select
                  label={`${nameOf(r.lang)} 配音模型`}
                  value={choice[r.lang] ?? ''}
                  onValueChange={(v) => setChoice((c) => ({ ...c, [r.lang]: v }))}
                  disabled={r.offered.length === 0}
                  options={[
                    { value: '', label: `自动推荐${auto ? ` · ${label(r.offered.find((m) => m.id === auto)!)}` : ''}` },
                    ...r.offered.map((m) => ({ value: m.id, label: label(m) })),
                  ]}
                />
                {r.noneInstalled && (
                  <button
                    type="button"
                    className="text-left text-xs text-amber-600 underline dark:text-amber-400"
                    onClick={() => useResourceStore.getState().openSetupDialog()}
                  >
                    当前语种缺少已安装的声音模型，前往资源管理下载
                  </button>
                )}
              </div>
            </div>
          );
        })}
        <LipSyncBox label="开启视频对口型" note="注意：适合单角色正面视频，多角色或侧面视频效果较差" check={lipSync} />
      </div>
    </Dialog>
  );
}
