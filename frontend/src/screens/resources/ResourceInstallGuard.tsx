// Covers the whole interface while an outside install script holds the install lock. It polls the
// lock at once and 1 s after each answer while mounted, and goes at the first poll that finds it free.
import { useEffect } from 'react';
import { Dialog, Spinner } from '../../components/ui';
import { useResourceStore } from '../../stores/resourceStore';

export default function ResourceInstallGuard() {
  const locked = useResourceStore((s) => s.manualInstallLocked);
  const message = useResourceStore((s) => s.manualInstallMessage);

  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      await useResourceStore.getState().refreshInstallStatus();
      if (alive) timer = setTimeout(() => void poll(), 1000);
    };
    void poll();
    return () => {
      alive = false;
      if (timer) clearTimeout(timer);
    };
  }, []);

  if (!locked) return null;
  return (
    <Dialog
      open
      layer="z-[120]"
      header="hidden"
      title="资源安装保护"
      label="资源安装保护"
      testId="resource-install-guard"
      role="alertdialog"
    >
      <div className="flex flex-col items-center gap-3 py-2 text-center">
        <Spinner className="h-6 w-6" />
        <div className="text-base font-semibold text-ink">环境和模型正在安装</div>
        <p className="selectable text-sm leading-relaxed whitespace-pre-wrap text-ink-2">{message}</p>
        <p className="text-xs leading-relaxed text-ink-3">
          无需退出客户端。请等待安装脚本显示“完成”，不要从外部启动本地服务。安装锁解除后，本提示会自动消失，再点击“已解压，重新检测”。
        </p>
      </div>
    </Dialog>
  );
}
