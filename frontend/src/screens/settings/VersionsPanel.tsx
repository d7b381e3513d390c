// The "版本与更新" rows of the global settings: installed versions, a check and the upgrade of
// each component through the update dialog and, for the local AI server, the version that is
// actually running.
import { useCallback, useEffect, useRef, useState } from 'react';
import { AlertTriangle, ArrowUpCircle, Monitor, Power, RefreshCw, Server } from 'lucide-react';
import { GetAIServerRuntimeVersion, StopAIServerProcess, type OTAClientVersion, type UpdateComponent } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { startTranslationService } from '../../components/AIServerNotice';
import { Button, Spinner, Tooltip, cx } from '../../components/ui';
import { useAIServiceStatusStore } from '../../stores/aiServiceStatusStore';
import { showAlert, showConfirm } from '../../stores/dialogStore';
import { useUpdateStore, type ComponentEntry } from '../../stores/updateStore';
import { buildSuffix, installRecordText } from '../updates/format';

interface Running {
  version: string;
  build: string;
  desc: string;
}

const installedText = (v: OTAClientVersion | null) => `${v?.version || '0.0.0'}${buildSuffix(v?.buildNumber)}`;

// Why the running version is unknown, in words: the transport's own text stays behind "详情"
// (the application logs it too).
export function notConnectedText(serverStatus: string): string {
  return serverStatus === 'ready'
    ? '翻译服务没有回答版本查询，请稍后点击「检查」再试。'
    : '翻译服务没有在运行，启动后这里会显示运行中的版本。';
}

// "检查" and, when a release is known, "升级": both open the update dialog on the component.
function UpdateButtons({ component, entry, afterCheck }: { component: UpdateComponent; entry: ComponentEntry; afterCheck?: () => void }) {
  const check = async () => {
    const store = useUpdateStore.getState();
    await store.checkOne(component);
    afterCheck?.();
    store.openDialog(component, false);
  };
  return (
    <>
      <Button size="sm" variant="secondary" disabled={entry.status === 'checking'} onClick={() => void check()}>
        <RefreshCw className={cx('h-3.5 w-3.5', entry.status === 'checking' && 'animate-spin')} /> 检查
      </Button>
      {entry.hasUpdate && (
        <Button size="sm" variant="primary" onClick={() => useUpdateStore.getState().openDialog(component, false)}>
          <ArrowUpCircle className="h-3.5 w-3.5" /> 升级
        </Button>
      )}
    </>
  );
}

function NewVersion({ entry }: { entry: ComponentEntry }) {
  if (!entry.hasUpdate) return null;
  return <div className="text-xs font-medium text-accent">发现新版本 {entry.latest?.version ?? ''}</div>;
}

export default function VersionsPanel({ onServerStopped, onOpenLegal }: { onServerStopped: () => void; onOpenLegal: () => void }) {
  const appEntry = useUpdateStore((s) => s.components.app);
  const serverEntry = useUpdateStore((s) => s.components['ai-server']);
  const serverStatus = useAIServiceStatusStore((s) => s.status);
  const [running, setRunning] = useState<Running | null>(null);
  const [failure, setFailure] = useState('');
  const [querying, setQuerying] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [starting, setStarting] = useState(false);
  const requestId = useRef(0);

  // Only the answer to the latest question counts.
  const query = useCallback(async () => {
    const id = ++requestId.current;
    setQuerying(true);
    try {
      const reply = await GetAIServerRuntimeVersion();
      if (id !== requestId.current) return;
      const text = (v: unknown) => (v == null ? '' : String(v));
      setRunning({ version: text(reply.version), build: text(reply.build), desc: text(reply.desc) });
      setFailure('');
    } catch (e) {
      if (id !== requestId.current) return;
      setRunning(null);
      setFailure(errorText(e));
    } finally {
      if (id === requestId.current) setQuerying(false);
    }
  }, []);

  useEffect(() => {
    void useUpdateStore.getState().refreshAllVersions();
  }, []);

  const aiVersion = serverEntry.current?.version ?? '';
  const aiBuild = serverEntry.current?.buildNumber ? String(serverEntry.current.buildNumber) : '';
  useEffect(() => {
    void query();
  }, [query, serverStatus, aiVersion, aiBuild]);

  const installedAI = aiVersion || '0.0.0';
  const mismatch =
    !!running &&
    installedAI !== '0.0.0' &&
    (installedAI !== running.version || (!!aiBuild && !!running.build && aiBuild !== running.build));

  const start = async () => {
    setStarting(true);
    try {
      await startTranslationService();
    } finally {
      setStarting(false);
    }
  };

  const stop = async () => {
    const ok = await showConfirm('确认停止本地 AI 服务？\n停止后需要重新启动 server 才能继续使用本地 AI 功能（升级 ai-server 前推荐先停止）。');
    if (!ok) return;
    setStopping(true);
    try {
      const reply = await StopAIServerProcess();
      onServerStopped();
      await showAlert(reply ? `已发送停止指令：${reply}` : '已发送停止指令');
      setTimeout(() => void query(), 2000);
    } catch (e) {
      await showAlert(`停止失败：${errorText(e)}`);
    } finally {
      setStopping(false);
    }
  };

  return (
    <div className="space-y-3">
      <div className="flex items-start gap-3 rounded-lg border border-line bg-surface px-4 py-3" data-testid="desktop-row">
        <Monitor className="mt-0.5 h-4 w-4 text-accent" />
        <div className="flex-1 space-y-0.5">
          <div className="text-[13px] font-medium text-ink">桌面端应用</div>
          <div className="text-xs text-ink-3" data-testid="desktop-version">
            已安装版本：{installedText(appEntry.current)}
          </div>
          <NewVersion entry={appEntry} />
        </div>
        <div className="flex shrink-0 gap-2">
          <UpdateButtons component="app" entry={appEntry} />
        </div>
      </div>
      <div className="flex items-start gap-3 rounded-lg border border-line bg-surface px-4 py-3" data-testid="ai-server-row">
        <Server className="mt-0.5 h-4 w-4 text-accent" />
        <div className="min-w-0 flex-1 space-y-0.5">
          <div className="text-[13px] font-medium text-ink">AI 本地服务</div>
          <div className="text-xs text-ink-3" data-testid="ai-server-installed">
            已安装版本（安装记录）：{installRecordText(serverEntry.current, !!running?.version)}
          </div>
          <div className="text-xs text-ink-2" data-testid="running-version">
            {querying && !running && !failure ? (
              <span className="flex items-center gap-1.5">
                <Spinner className="h-3 w-3" /> 正在查询运行中版本...
              </span>
            ) : running ? (
              <>
                运行中版本：{running.version}
                {buildSuffix(running.build)}
              </>
            ) : (
              <div className="space-y-1">
                <div>运行中：未连接</div>
                <div className="flex flex-wrap items-center gap-x-2 gap-y-1 text-ink-3" data-testid="running-version-hint">
                  <span>{notConnectedText(serverStatus)}</span>
                  {serverStatus !== 'ready' && (
                    <Button
                      size="sm"
                      variant="ghost"
                      className="h-6 px-2 text-xs"
                      disabled={starting}
                      onClick={() => void start()}
                    >
                      {starting && <Spinner className="h-3 w-3" />} 启动翻译服务
                    </Button>
                  )}
                </div>
                {failure && (
                  <details className="text-[11px] text-ink-3" data-testid="running-version-details">
                    <summary className="cursor-pointer select-none hover:text-ink-2">详情</summary>
                    <pre className="selectable mt-1 whitespace-pre-wrap break-all font-mono">{failure}</pre>
                  </details>
                )}
              </div>
            )}
          </div>
          {running?.desc && <div className="text-[11px] text-ink-3">{running.desc}</div>}
          <NewVersion entry={serverEntry} />
          {mismatch && (
            <div className="mt-1 flex items-start gap-1.5 text-[11px] text-amber-600 dark:text-amber-400">
              <AlertTriangle className="mt-px h-3.5 w-3.5 shrink-0" />
              安装记录与运行中服务版本不一致。请重启翻译服务；若仍不一致，请核对发布包内的版本信息。
            </div>
          )}
        </div>
        <div className="flex shrink-0 flex-wrap justify-end gap-2">
          <UpdateButtons component="ai-server" entry={serverEntry} afterCheck={() => void query()} />
          <Tooltip content="POST /api/stop 让 ai-server 优雅退出（升级前推荐）">
            <span className="inline-flex">
              <Button size="sm" variant="secondary" onClick={() => void stop()} disabled={!running || stopping}>
                {stopping ? <Spinner className="h-3.5 w-3.5" /> : <Power className="h-3.5 w-3.5" />} 停止服务
              </Button>
            </span>
          </Tooltip>
        </div>
      </div>
      <button type="button" className="text-xs text-accent hover:underline" onClick={onOpenLegal}>
        合法使用与免责声明
      </button>
    </div>
  );
}
