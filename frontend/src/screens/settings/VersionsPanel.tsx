// The "版本与更新" rows of the global settings: installed versions and, for the local AI server,
// the version that is actually running.
import { useCallback, useEffect, useRef, useState } from 'react';
import { AlertTriangle, Monitor, Power, Server } from 'lucide-react';
import { GetAIServerRuntimeVersion, StopAIServerProcess } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { Button, Spinner } from '../../components/ui';
import { useAIServiceStatusStore } from '../../stores/aiServiceStatusStore';
import { showAlert, showConfirm } from '../../stores/dialogStore';
import { useUpdateStore, type InstalledVersion } from '../../stores/updateStore';

interface Running {
  version: string;
  build: string;
  desc: string;
}

const buildSuffix = (build: string) => (build ? ` (build ${build})` : '');
const installedText = (v: InstalledVersion | null) => `${v?.version || '0.0.0'}${buildSuffix(v?.build ?? '')}`;

export default function VersionsPanel({ onServerStopped, onOpenLegal }: { onServerStopped: () => void; onOpenLegal: () => void }) {
  const installed = useUpdateStore((s) => s.installed);
  const serverStatus = useAIServiceStatusStore((s) => s.status);
  const [running, setRunning] = useState<Running | null>(null);
  const [failure, setFailure] = useState('');
  const [querying, setQuerying] = useState(false);
  const [stopping, setStopping] = useState(false);
  const requestId = useRef(0);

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
      setFailure(errorText(e).slice(0, 40));
    } finally {
      if (id === requestId.current) setQuerying(false);
    }
  }, []);

  useEffect(() => {
    void useUpdateStore.getState().refreshVersions();
  }, []);

  const aiVersion = installed.aiServer?.version ?? '';
  const aiBuild = installed.aiServer?.build ?? '';
  useEffect(() => {
    void query();
  }, [query, serverStatus, aiVersion, aiBuild]);

  const installedAI = aiVersion || '0.0.0';
  const mismatch =
    !!running &&
    ((installedAI !== '0.0.0' && installedAI !== running.version) || (!!aiBuild && !!running.build && aiBuild !== running.build));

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
      <div className="flex items-start gap-3 rounded-lg border border-line bg-surface px-4 py-3">
        <Monitor className="mt-0.5 h-4 w-4 text-accent" />
        <div className="flex-1">
          <div className="text-[13px] font-medium text-ink">桌面端应用</div>
          <div className="mt-0.5 text-xs text-ink-3" data-testid="desktop-version">
            已安装版本：{installedText(installed.desktop)}
          </div>
        </div>
      </div>
      <div className="flex items-start gap-3 rounded-lg border border-line bg-surface px-4 py-3">
        <Server className="mt-0.5 h-4 w-4 text-accent" />
        <div className="min-w-0 flex-1 space-y-0.5">
          <div className="text-[13px] font-medium text-ink">AI 本地服务</div>
          <div className="text-xs text-ink-3">已安装版本（安装记录）：{installedText(installed.aiServer)}</div>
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
              <>
                运行中：未连接
                {failure && <span className="ml-1 text-ink-3">{failure}</span>}
              </>
            )}
          </div>
          {running?.desc && <div className="text-[11px] text-ink-3">{running.desc}</div>}
          {mismatch && (
            <div className="mt-1 flex items-start gap-1.5 text-[11px] text-amber-600 dark:text-amber-400">
              <AlertTriangle className="mt-px h-3.5 w-3.5 shrink-0" />
              安装记录与运行中服务版本不一致。请重启翻译服务；若仍不一致，请核对发布包内的版本信息。
            </div>
          )}
        </div>
        <Button size="sm" variant="secondary" onClick={() => void stop()} disabled={!running || stopping}>
          {stopping ? <Spinner className="h-3.5 w-3.5" /> : <Power className="h-3.5 w-3.5" />} 停止服务
        </Button>
      </div>
      <button type="button" className="text-xs text-accent hover:underline" onClick={onOpenLegal}>
        合法使用与免责声明
      </button>
    </div>
  );
}
