// The runtime and model setup dialog. While the hardware verdict is missing or not capable it shows
// the hardware face; otherwise the install face: the choice between a cloud-drive download with the
// outside install script and the download in the client, the packages by group with their progress,
// and the overall progress. It stays open until every required package is installed.
import { useEffect, useRef, useState } from 'react';
import { Cpu, PackageOpen, ShieldAlert } from 'lucide-react';
import { openURL } from '../../bridge';
import { Button, Dialog, ProgressBar, Spinner, cx } from '../../components/ui';
import { useFocusReturn } from '../../lib/focusReturn';
import { onWindows } from '../../lib/platform';
import { useResourceStore } from '../../stores/resourceStore';
import { useUpdateStore } from '../../stores/updateStore';
import AIServerPrerequisiteRow from './AIServerPrerequisiteRow';
import ResourceRow from './ResourceRow';
import { formatBytes, formatRemaining } from './format';
import {
  PREREQUISITE_BUSY,
  cloudDriveSteps,
  groupRows,
  mayCloseItself,
  missingRequired,
  overallProgress,
  setupFlags,
  toneSetupNotice,
} from './setupModel';
import { BAIDU_SHARE_URL, QUARK_SHARE_URL } from './shareLinks';

type Mode = 'baidu' | 'client';

// Without a backend the catalogue is never asked; the dialog says where resources come from.
const NO_BACKEND = 'remoteServiceUrl 未配置';

function HardwareFace() {
  const verdict = useResourceStore((s) => s.hardwareEligibility);
  const loading = useResourceStore((s) => s.loading);
  const close = useResourceStore((s) => s.closeSetupDialog);
  const check = useResourceStore((s) => s.checkStatus);
  // Led here by a voice that is not installed: the dialog says first that its package cannot be
  // installed on this machine, and why.
  const forVoice = useResourceStore((s) => s.setupFocus === 'tone') && !!verdict;
  const title = !verdict
    ? '正在检查本地运行配置'
    : forVoice
      ? '这台电脑暂时无法安装音色包'
      : verdict.status === 'unknown'
        ? '暂时无法确认本地运行配置'
        : '当前设备不满足本地运行要求';
  return (
    <Dialog
      open
      layer="z-[80]"
      label="本地运行硬件检查"
      onClose={close}
      testId="runtime-setup-dialog"
      title={title}
      icon={verdict ? <ShieldAlert className="h-5 w-5 text-amber-500" /> : <Cpu className="h-5 w-5 text-accent" />}
      footer={
        <>
          <Button onClick={() => void check()} disabled={loading}>
            {loading && <Spinner />}
            {loading ? '检测中…' : '重新检测'}
          </Button>
          <Button variant="primary" onClick={close}>
            知道了
          </Button>
        </>
      }
    >
      <div className="space-y-3 text-sm leading-relaxed">
        {forVoice && (
          <p className="text-ink-2" data-testid="setup-tone-blocked">
            音色包和运行环境、模型一样，只能在通过本地运行硬件检查的电脑上下载安装；这台电脑
            {verdict.status === 'unknown' ? '暂时无法确认是否满足要求' : '没有通过检查'}，原因见下方。
          </p>
        )}
        <p className="font-medium text-ink">最低配置：NVIDIA 显卡，单卡显存 8GB 及以上，系统内存 16GB 及以上。</p>
        <p
          className="selectable rounded-xl border border-line bg-surface-2 px-4 py-3 whitespace-pre-wrap text-ink-2"
          data-testid="hardware-message"
        >
          {verdict ? verdict.message : '正在读取系统硬件信息，无需安装 Python 环境或启动本地服务。'}
        </p>
        <p className="text-xs text-ink-3">
          通过检查前，不会启动本地服务、环境和模型的新安装下载；客户端自身更新不受影响。
        </p>
        <p className="text-xs text-ink-3">云端服务暂未开放，请使用符合配置的电脑运行本地功能。</p>
      </div>
    </Dialog>
  );
}

function InstallFace() {
  const store = useResourceStore();
  const { resources: rows, downloads, loading, error, manualInstallLocked: locked } = store;
  const toneFocus = store.setupFocus === 'tone';
  const aiServer = useUpdateStore((s) => s.components['ai-server']);
  // A voice's package is installed in the client: the dialog opens on that mode.
  const [mode, setMode] = useState<Mode>(toneFocus ? 'client' : 'baidu');
  const toneGroup = useRef<HTMLDivElement>(null);
  const [chosen, setChosen] = useState(false);
  const [linkOpened, setLinkOpened] = useState(false);
  const [starting, setStarting] = useState(false);
  const [linkError, setLinkError] = useState('');

  const flags = setupFlags(downloads);
  const prerequisiteBusy = PREREQUISITE_BUSY.has(aiServer.status);
  const busy = locked || starting || prerequisiteBusy || flags.active || flags.paused;
  const missing = missingRequired(rows);
  const overall = overallProgress(rows, downloads);
  const noBackend = error === NO_BACKEND;
  const capable = !!store.hardwareEligibility?.capable;

  // Work in the client switches the mode to the client, and that counts as a choice.
  const clientWork = flags.active || flags.paused || starting;
  const effectiveMode: Mode = clientWork ? 'client' : mode;
  const effectiveChosen = chosen || clientWork;
  useEffect(() => {
    if (!clientWork) return;
    setMode('client');
    setChosen(true);
  }, [clientWork]);

  useEffect(() => {
    if (
      mayCloseItself({
        open: true,
        locked,
        capable,
        chosen: effectiveChosen || linkOpened,
        loading,
        starting,
        prerequisiteBusy,
        active: flags.active,
        error,
        rows,
      })
    ) {
      store.closeSetupDialog();
    }
  });

  const canStart = !locked && !loading && !starting && !busy && missing;
  const start = async () => {
    if (!canStart) return;
    setChosen(true);
    setStarting(true);
    try {
      await store.startAllRequired();
    } catch (e) {
      console.warn('[Resource] 启动必需组件安装失败:', e);
    }
    await store.checkStatus();
    setStarting(false);
  };
  const pauseAll = () => {
    for (const r of Object.values(downloads)) {
      if (r.status === 'downloading') store.pauseDownload(r.packageId).catch(() => undefined);
    }
  };
  const resumeAll = () => {
    for (const r of Object.values(downloads)) {
      if (r.status === 'paused') store.resumeDownload(r.packageId).catch(() => undefined);
    }
  };
  const openLink = async (url: string) => {
    if (busy) return;
    setLinkError('');
    try {
      await openURL(url);
      setLinkOpened(true);
    } catch {
      setLinkError(`无法打开浏览器，请复制链接到浏览器下载：${url}`);
    }
  };

  const startLabel =
    prerequisiteBusy || flags.sevenZipRow
      ? '正在安装前置组件…'
      : starting
        ? '正在启动下载…'
        : flags.active
          ? '正在安装必需组件…'
          : flags.paused
            ? '安装已暂停'
            : missing
              ? error
                ? '重试下载'
                : '开始下载'
              : '已安装完成';
  const packagesDisabled = locked || effectiveMode === 'baidu' || loading;
  const aiRuntimeRequired = rows.some((r) => r.component === 'runtime-ai-server' && r.remote?.required);
  const hint = missing
    ? effectiveMode === 'baidu'
      ? '网盘解压完成后，请点击“重新检测”'
      : '确认后点击“开始下载”安装必需组件'
    : toneFocus
      ? '必需组件已就绪；音色包可在「音色文件」中单独下载'
      : '所有必需组件已就绪';
  const toneRowsShown = rows.some((r) => r.component === 'tone');
  useEffect(() => {
    if (toneFocus && toneRowsShown) toneGroup.current?.scrollIntoView?.({ block: 'nearest' });
  }, [toneFocus, toneRowsShown]);

  const tab = (value: Mode, title: string, sub: string) => (
    <button
      type="button"
      role="tab"
      aria-selected={effectiveMode === value}
      disabled={busy}
      onClick={() => setMode(value)}
      className={cx(
        'flex-1 rounded-lg border px-3 py-2 text-left transition-colors disabled:cursor-not-allowed disabled:opacity-60',
        effectiveMode === value ? 'border-accent bg-accent/10' : 'border-line bg-surface hover:bg-surface-3',
      )}
    >
      <div className="text-sm font-medium text-ink">{title}</div>
      <div className="text-[11px] text-ink-3">{sub}</div>
    </button>
  );

  return (
    <Dialog
      open
      layer="z-[80]"
      width="max-w-2xl"
      testId="runtime-setup-dialog"
      title="运行环境安装"
      icon={<PackageOpen className="h-5 w-5 text-accent" />}
      onClose={store.closeSetupDialog}
      closeDisabled={missing}
      closeLabel={missing ? '请等待必需组件下载完成' : '关闭'}
      footer={
        <div className="flex w-full flex-col gap-3">
          {effectiveMode === 'client' && overall.total > 0 && (
            <div className="space-y-1" data-testid="setup-overall">
              <div className="flex justify-between text-xs text-ink-2">
                <span>总进度</span>
                <span className="tabular-nums">{Math.floor(overall.percent)}%</span>
              </div>
              <ProgressBar value={overall.percent} />
              <div className="flex justify-between text-[11px] text-ink-3 tabular-nums">
                <span>
                  已下载 {formatBytes(overall.done)} / 总计 {formatBytes(overall.total)}
                </span>
                {flags.active && overall.remaining > 0 && (
                  <span>预计剩余 {formatRemaining(overall.remaining, overall.speed)}</span>
                )}
              </div>
            </div>
          )}
          <div className="flex flex-wrap items-center justify-between gap-2">
            <span className="text-xs text-ink-3" data-testid="setup-hint">
              {hint}
            </span>
            <div className="flex flex-wrap gap-2">
              {effectiveMode === 'client' && (flags.downloading || flags.paused) && (
                <Button
                  disabled={locked || starting || prerequisiteBusy}
                  onClick={flags.downloading ? pauseAll : resumeAll}
                >
                  {flags.downloading ? '全部暂停' : '全部恢复'}
                </Button>
              )}
              {effectiveMode === 'baidu' ? (
                <>
                  <Button disabled={busy} onClick={() => void openLink(BAIDU_SHARE_URL)}>
                    前往百度网盘下载
                  </Button>
                  <Button disabled={busy} onClick={() => void openLink(QUARK_SHARE_URL)}>
                    前往夸克网盘下载
                  </Button>
                </>
              ) : (
                <Button variant="primary" disabled={!canStart} onClick={() => void start()}>
                  {(starting || prerequisiteBusy || flags.active) && <Spinner />}
                  {startLabel}
                </Button>
              )}
            </div>
          </div>
        </div>
      }
    >
      <div className="space-y-4 text-sm">
        <section aria-label="选择环境和模型下载方式" className="space-y-2">
          <div className="font-medium text-ink">请选择环境和模型的下载方式</div>
          <p className="text-xs leading-relaxed text-ink-3">
            运行环境和模型文件较大，建议优先使用网盘下载，可选择百度网盘或夸克网盘。也可以直接在客户端下载安装。
          </p>
          <div className="flex gap-2" role="tablist">
            {tab('baidu', '网盘下载', '百度网盘 / 夸克网盘 · 自行下载并安装')}
            {tab('client', '在客户端下载', '选择后，点击右下角“开始下载”才会下载安装')}
          </div>
          {effectiveMode === 'baidu' ? (
            <div className="space-y-1.5 rounded-lg border border-line bg-surface-2 px-3 py-2.5 text-xs leading-relaxed text-ink-2">
              <p className="break-all" data-testid="setup-cloud-steps">
                {cloudDriveSteps(onWindows(), store.installFolder)}
              </p>
              <p>
                安装前停止视频翻译和数字人两个本地服务。客户端可保持打开；脚本运行期间会锁定操作，完成后自动解除，再点击下方重新检测。
              </p>
              <p className="text-ink-3">下方组件仅用于查看安装状态，网盘模式下不可在客户端下载安装。</p>
              <Button
                size="sm"
                disabled={loading || busy}
                onClick={() => {
                  setLinkOpened(true);
                  void store.checkStatus();
                }}
              >
                已解压，重新检测
              </Button>
              {linkError && <p className="break-all text-red-500">{linkError}</p>}
            </div>
          ) : (
            <p className="rounded-lg border border-line bg-surface-2 px-3 py-2.5 text-xs leading-relaxed text-ink-2">
              点击右下角“开始下载”，依次下载并安装必需环境和模型。仅切换下载方式不会启动下载。
            </p>
          )}
          {busy && <p className="text-xs text-amber-500">客户端安装任务尚未结束，请勿同时通过网盘覆盖安装。</p>}
        </section>

        <section
          aria-label="所需运行组件与模型"
          aria-disabled={packagesDisabled}
          className={cx('space-y-2', packagesDisabled && 'opacity-70')}
          data-testid="setup-packages"
        >
          <div className="font-medium text-ink">所需运行组件与模型：</div>
          {toneFocus && (
            <p
              className="rounded-lg border border-accent/40 bg-accent-soft px-3 py-2 text-xs leading-relaxed text-ink"
              data-testid="setup-tone-focus"
            >
              {toneSetupNotice(rows, { loading, noBackend })}
            </p>
          )}
          {aiRuntimeRequired && <AIServerPrerequisiteRow />}
          {flags.sevenZipRow && (
            <p className="text-xs text-ink-2" data-testid="setup-7zip">
              正在准备解压组件：{flags.sevenZipRow.name}（{flags.sevenZipRow.percent.toFixed(1)}%）
            </p>
          )}
          {loading && rows.length === 0 && <p className="text-xs text-ink-3">正在检查资源状态…</p>}
          {groupRows(rows).map((g) => {
            const marked = toneFocus && g.title === '音色文件';
            return (
              <div
                key={g.title}
                ref={marked ? toneGroup : undefined}
                className={cx('space-y-1.5', marked && 'rounded-lg p-1.5 ring-2 ring-accent/60')}
                data-testid={marked ? 'setup-group-tone' : undefined}
              >
                <div className="text-xs font-medium text-ink-3">{g.title}</div>
                <ul className="space-y-1.5">
                  {g.rows.map((r) => (
                    <ResourceRow
                      key={r.remote?.id || r.component}
                      row={r}
                      progress={downloads[r.remote?.id || r.component]}
                      disabled={packagesDisabled}
                      onStart={(id) => store.startDownload(id).catch(() => undefined)}
                      onPause={(id) => store.pauseDownload(id).catch(() => undefined)}
                      onResume={(id) => store.resumeDownload(id).catch(() => undefined)}
                      onCancel={(id) => store.cancelDownload(id).catch(() => undefined)}
                    />
                  ))}
                </ul>
              </div>
            );
          })}
          {!loading && rows.length === 0 && <p className="text-xs text-ink-3">暂无资源信息</p>}
          {noBackend ? (
            <p className="text-xs leading-relaxed text-ink-2" data-testid="setup-no-backend">
              运行环境和模型由已配置的后端服务提供；当前未配置后端服务地址，客户端无法列出或下载这些资源。本地功能不受影响。
            </p>
          ) : (
            error && (
              <p className="text-xs break-all text-red-500" data-testid="setup-error">
                {error}
              </p>
            )
          )}
        </section>
      </div>
    </Dialog>
  );
}

export default function RuntimeSetupDialog() {
  const open = useResourceStore((s) => s.setupDialogOpen);
  const verdict = useResourceStore((s) => s.hardwareEligibility);
  const check = useResourceStore((s) => s.checkStatus);
  const refreshVersions = useUpdateStore((s) => s.refreshAllVersions);
  // The dialog changes face (a new box) when the hardware check answers while it is open, and the
  // box that closes then has only the first box to give the focus back to: the control that
  // opened the dialog is kept here instead.
  useFocusReturn(open, () => []);

  useEffect(() => {
    if (!open) return;
    void check();
    void refreshVersions();
  }, [open, check, refreshVersions]);

  if (!open) return null;
  if (!verdict || !verdict.capable) return <HardwareFace />;
  return <InstallFace />;
}
