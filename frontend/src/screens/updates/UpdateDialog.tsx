// The "软件升级" dialog: the two components as tabs, their installed and latest versions, the
// status of the running work with its progress, and the one action that fits the status. In
// automatic mode (opened by the start-up pass) it offers no choices until the work is done.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import {
  AlertTriangle,
  CheckCircle2,
  CircleDashed,
  Download,
  Info,
  Loader2,
  Monitor,
  RefreshCw,
  Server,
  ShieldCheck,
  XCircle,
} from 'lucide-react';
import { Button, Dialog, ProgressBar, Tooltip, cx } from '../../components/ui';
import { GetAIServerRuntimeVersion, type UpdateComponent } from '../../bridge';
import { useAccountStore } from '../../stores/accountStore';
import { useAIServiceStatusStore } from '../../stores/aiServiceStatusStore';
import { useResourceStore } from '../../stores/resourceStore';
import { canCloseDialog, forcedUpdatePending, useUpdateStore, type ComponentEntry } from '../../stores/updateStore';
import {
  HARDWARE_BLOCKED_CHECK_TEXT,
  buildSuffix,
  checkUnavailable,
  clampPercent,
  formatBytes,
  formatPercent,
  formatSpeed,
  installRecordText,
  statusLine,
} from './format';

const TABS: { component: UpdateComponent; label: string; icon: ReactNode }[] = [
  { component: 'app', label: '桌面端应用', icon: <Monitor className="h-3.5 w-3.5" /> },
  { component: 'ai-server', label: 'AI 本地服务', icon: <Server className="h-3.5 w-3.5" /> },
];

const PROGRESS_STATUSES = new Set(['downloading', 'verifying', 'installing', 'ready']);
const BUSY_STATUSES = new Set(['checking', 'downloading', 'verifying', 'installing']);

function StatusIcon({ status }: { status: string }) {
  switch (status) {
    case 'checking':
    case 'downloading':
    case 'verifying':
    case 'installing':
      return <Loader2 className="h-4 w-4 animate-spin text-accent" />;
    case 'available':
      return <Download className="h-4 w-4 text-accent" />;
    case 'ready':
    case 'installed':
    case 'up-to-date':
      return <CheckCircle2 className="h-4 w-4 text-emerald-500" />;
    case 'failed':
      return <XCircle className="h-4 w-4 text-red-500" />;
    case 'canceled':
      return <AlertTriangle className="h-4 w-4 text-amber-500" />;
    default:
      return <CircleDashed className="h-4 w-4 text-ink-3" />;
  }
}

function VersionCard({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="min-w-0 flex-1 rounded-xl border border-line bg-surface-2 px-4 py-3">
      <div className="text-[11px] font-medium tracking-wide text-ink-3">{title}</div>
      {children}
    </div>
  );
}

// The version the local AI server reports while it runs, asked when its tab is shown and whenever
// its status changes; null while unknown (not running, or not answered).
function useRunningAIVersion(enabled: boolean): { version: string; build: string } | null {
  const status = useAIServiceStatusStore((s) => s.status);
  const [running, setRunning] = useState<{ version: string; build: string } | null>(null);
  useEffect(() => {
    if (!enabled) return;
    let current = true;
    GetAIServerRuntimeVersion()
      .then((reply) => {
        const text = (v: unknown) => (v == null ? '' : String(v));
        if (current)
          setRunning(text(reply?.version) ? { version: text(reply.version), build: text(reply.build) } : null);
      })
      .catch(() => {
        if (current) setRunning(null);
      });
    return () => {
      current = false;
    };
  }, [enabled, status]);
  return enabled ? running : null;
}

function Versions({ component, entry }: { component: UpdateComponent; entry: ComponentEntry }) {
  const current = entry.current;
  const latest = entry.latest;
  // For the local AI server the installed version is the install record, as the settings call it,
  // and the version that actually runs stands beside it: a server installed without the updater
  // has no record while it runs a real version.
  const server = component === 'ai-server';
  const running = useRunningAIVersion(server);
  // A check that found nothing newer may name no release: the version in use is then the latest,
  // and the card says so rather than that nothing was checked.
  const upToDate = !latest && entry.status === 'up-to-date';
  const recorded = current?.version && current.version !== '0.0.0' ? current : null;
  const inUse = !server
    ? { version: current?.version || '0.0.0', build: buildSuffix(current?.buildNumber) }
    : recorded
      ? { version: recorded.version, build: buildSuffix(recorded.buildNumber) }
      : running
        ? { version: running.version, build: buildSuffix(running.build) }
        : null;
  const shownLatest = latest
    ? { version: latest.version || '-', build: buildSuffix(latest.buildNumber) }
    : upToDate && inUse
      ? inUse
      : { version: '-', build: '' };
  return (
    <div className="flex gap-3">
      <VersionCard title={server ? '当前版本（安装记录）' : '当前版本'}>
        <div className="mt-1 text-base font-semibold text-ink" data-testid="update-current-version">
          {server ? (
            installRecordText(current, !!running)
          ) : (
            <>
              {current?.version || '0.0.0'}
              <span className="text-xs font-normal text-ink-3">{buildSuffix(current?.buildNumber)}</span>
            </>
          )}
        </div>
        <div className="mt-0.5 text-xs text-ink-3">{current ? `${current.platform}/${current.arch}` : '-'}</div>
        {running && (
          <div className="mt-0.5 text-xs text-ink-2" data-testid="update-running-version">
            运行中版本：{running.version}
            {buildSuffix(running.build)}
          </div>
        )}
      </VersionCard>
      <VersionCard title="最新版本">
        <div className="mt-1 text-base font-semibold text-ink" data-testid="update-latest-version">
          {shownLatest.version}
          <span className="text-xs font-normal text-ink-3">{shownLatest.build}</span>
        </div>
        <div className="mt-0.5 text-xs text-ink-3" data-testid="update-latest-detail">
          {latest
            ? [formatBytes(latest.fileSize), latest.fileFormat].filter(Boolean).join(' · ')
            : upToDate
              ? '已是最新版本'
              : '尚未检查'}
        </div>
      </VersionCard>
    </div>
  );
}

function Progress({ entry }: { entry: ComponentEntry }) {
  const percent = clampPercent(entry.percent);
  const right =
    entry.status === 'downloading' && entry.speedBps > 0 ? formatSpeed(entry.speedBps) : formatPercent(percent);
  return (
    <div className="space-y-1.5" data-testid="update-progress">
      <ProgressBar value={percent} />
      <div className="flex justify-between text-xs text-ink-3 tabular-nums">
        <span>
          {formatBytes(entry.downloaded)} / {formatBytes(entry.total)}
        </span>
        <span>{right}</span>
      </div>
    </div>
  );
}

export default function UpdateDialog() {
  const open = useUpdateStore((s) => s.dialogOpen);
  const components = useUpdateStore((s) => s.components);
  const automaticMode = useUpdateStore((s) => s.automaticMode);
  const backend = useAccountStore((s) => s.backendConfigured);
  const hardware = useResourceStore((s) => s.hardwareEligibility);
  const active = useUpdateStore((s) => s.activeComponent) ?? 'app';
  const store = useUpdateStore.getState;
  const quitTimer = useRef<number | undefined>(undefined);

  useEffect(() => {
    if (open) void useUpdateStore.getState().refreshAllVersions();
  }, [open]);
  useEffect(() => () => window.clearTimeout(quitTimer.current), []);

  if (!open) return null;
  const entry = components[active];
  const closable = canCloseDialog(components, automaticMode);
  const forced = forcedUpdatePending(components);
  const status = entry.status;
  // The hardware gate stands before the local AI server only: on a machine it refuses, the server's
  // check is refused as well, and the tab says so before any check is tried.
  const refusal = active === 'ai-server' && hardware && !hardware.capable ? hardware.message : null;
  const line = statusLine(entry, backend, refusal);
  // A refusal read from a failed check holds until the verdict says the machine is capable.
  const hardwareBlocks = line.text === HARDWARE_BLOCKED_CHECK_TEXT && hardware?.capable !== true;

  const dismissAndClose = () => {
    store().dismissComponent(active);
    store().closeDialog();
  };
  const installAndRestart = async () => {
    try {
      await store().launchAppInstaller();
    } catch (e) {
      console.warn('[Update] installer launch failed:', e);
      return;
    }
    quitTimer.current = window.setTimeout(() => void store().quitForUpdate(), 1200);
  };

  const actions = (): ReactNode => {
    if (automaticMode && status !== 'failed') {
      return status === 'installed' ? (
        <Button variant="primary" disabled={!closable} onClick={() => store().closeDialog()}>
          关闭
        </Button>
      ) : null;
    }
    if (status === 'installed') {
      return (
        <Button variant="primary" disabled={!closable} onClick={() => store().closeDialog()}>
          完成
        </Button>
      );
    }
    if (status === 'installing') {
      return (
        <Button variant="primary" disabled>
          <Loader2 className="h-4 w-4 animate-spin" /> 安装中，请勿关闭…
        </Button>
      );
    }
    if (active === 'app' && status === 'ready') {
      return (
        <>
          {closable && <Button onClick={dismissAndClose}>稍后再说</Button>}
          <Button variant="primary" onClick={() => void installAndRestart()}>
            立即安装并重启
          </Button>
        </>
      );
    }
    if (status === 'downloading') {
      return <Button onClick={() => void store().cancelDownload(active)}>取消下载</Button>;
    }
    if (status === 'verifying') {
      return (
        <Button variant="primary" disabled>
          <Loader2 className="h-4 w-4 animate-spin" /> 校验中…
        </Button>
      );
    }
    if (entry.hasUpdate && entry.latest) {
      return (
        <>
          {closable && <Button onClick={dismissAndClose}>稍后</Button>}
          <Button variant="primary" onClick={() => void store().startDownload(active)}>
            <Download className="h-4 w-4" /> 立即升级
          </Button>
        </>
      );
    }
    // Without a backend or on hardware the gate refuses no check can be made; the status line says so.
    return (
      <Button
        variant="primary"
        disabled={BUSY_STATUSES.has(status) || backend === false || hardwareBlocks}
        onClick={() => void store().checkOne(active)}
        data-testid="update-check"
      >
        <RefreshCw className={cx('h-4 w-4', status === 'checking' && 'animate-spin')} />
        {status === 'checking' ? '检查中…' : '检查更新'}
      </Button>
    );
  };

  const digest = entry.latest?.sha256;
  const footer = (
    <>
      <div className="mr-auto text-xs text-ink-3">
        {digest && status !== 'idle' ? (
          <Tooltip content="SHA-256 完整性校验">
            <span className="inline-flex items-center gap-1" tabIndex={0}>
              <ShieldCheck className="h-3.5 w-3.5" />
              SHA-256: {digest.slice(0, 12)}…
            </span>
          </Tooltip>
        ) : (
          '建议在网络稳定时进行升级'
        )}
      </div>
      {actions()}
    </>
  );

  return (
    <Dialog
      open
      layer="z-[85]"
      testId="update-dialog"
      title="软件升级"
      icon={<Download className="h-5 w-5 text-accent" />}
      onClose={closable ? () => store().closeDialog() : undefined}
      width="max-w-xl"
      footer={footer}
    >
      <div className="space-y-4">
        {forced && (
          <div
            className="flex items-start gap-2 rounded-lg border border-amber-500/30 bg-amber-500/10 px-3 py-2 text-xs text-amber-700 dark:text-amber-300"
            role="alert"
          >
            <AlertTriangle className="mt-px h-3.5 w-3.5 shrink-0" />
            本次更新为强制升级，旧版本将无法继续使用。
          </div>
        )}
        <div className="flex gap-1 rounded-lg bg-surface-2 p-1" role="tablist" aria-label="升级组件">
          {TABS.map((t) => (
            <button
              key={t.component}
              type="button"
              role="tab"
              aria-selected={active === t.component}
              onClick={() => store().openDialog(t.component)}
              className={cx(
                'relative flex flex-1 items-center justify-center gap-1.5 rounded-md px-3 py-1.5 text-xs font-medium transition-colors',
                active === t.component ? 'bg-surface text-ink shadow-sm' : 'text-ink-2 hover:text-ink',
              )}
            >
              {t.icon}
              {t.label}
              {components[t.component].hasUpdate && (
                <span className="h-1.5 w-1.5 rounded-full bg-red-500" aria-label="有更新" />
              )}
            </button>
          ))}
        </div>
        <Versions component={active} entry={entry} />
        <div className="space-y-1" data-testid="update-status">
          <div className="flex items-center gap-2 text-sm text-ink">
            <StatusIcon status={checkUnavailable(line.text) ? 'unavailable' : status} />
            <span>{line.text}</span>
          </div>
          {line.detail && (
            <div
              className={cx(
                'selectable text-xs break-all',
                checkUnavailable(line.text) ? 'text-amber-700 dark:text-amber-300' : 'text-red-500',
              )}
            >
              {line.detail}
            </div>
          )}
        </div>
        {PROGRESS_STATUSES.has(status) && <Progress entry={entry} />}
        {entry.latest?.releaseNotes && (
          <div className="space-y-1">
            <div className="flex items-center gap-1.5 text-xs font-medium text-ink-2">
              <Info className="h-3.5 w-3.5" /> 更新说明
            </div>
            <div className="selectable max-h-32 overflow-y-auto rounded-lg border border-line bg-surface-2 px-3 py-2 text-xs leading-relaxed whitespace-pre-wrap text-ink-2">
              {entry.latest.releaseNotes}
            </div>
          </div>
        )}
      </div>
    </Dialog>
  );
}
