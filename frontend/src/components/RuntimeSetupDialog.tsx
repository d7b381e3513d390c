// The runtime setup dialog. Its hardware face (shown while the stored verdict is not capable or
// not known yet) is complete; the install face belongs to the resources subsystem.
import { useEffect } from 'react';
import { Cpu, PackageOpen, ShieldAlert } from 'lucide-react';
import { useResourceStore } from '../stores/resourceStore';
import { Button, Dialog, Spinner } from './ui';

export default function RuntimeSetupDialog() {
  const open = useResourceStore((s) => s.setupDialogOpen);
  const verdict = useResourceStore((s) => s.hardwareEligibility);
  const checking = useResourceStore((s) => s.checking);
  const close = useResourceStore((s) => s.closeSetupDialog);
  const check = useResourceStore((s) => s.checkStatus);

  useEffect(() => {
    if (open) void check();
  }, [open, check]);

  if (!open) return null;

  if (verdict && verdict.capable) {
    return (
      <Dialog
        open
        layer="z-[80]"
        testId="runtime-setup-dialog"
        onClose={close}
        title="运行环境"
        icon={<PackageOpen className="h-5 w-5 text-accent" />}
        footer={<Button onClick={close}>知道了</Button>}
      >
        <p className="text-sm leading-relaxed text-ink-2">运行环境的安装与更新暂未开放，请稍后在此处安装本地运行环境。</p>
      </Dialog>
    );
  }

  const title = !verdict
    ? '正在检查本地运行配置'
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
      icon={
        verdict ? <ShieldAlert className="h-5 w-5 text-amber-500" /> : <Cpu className="h-5 w-5 text-accent" />
      }
      footer={
        <>
          <Button onClick={() => void check()} disabled={checking}>
            {checking && <Spinner />}
            {checking ? '检测中…' : '重新检测'}
          </Button>
          <Button variant="primary" onClick={close}>
            知道了
          </Button>
        </>
      }
    >
      <div className="space-y-3 text-sm leading-relaxed">
        <p className="font-medium text-ink">最低配置：NVIDIA 显卡，单卡显存 8GB 及以上，系统内存 16GB 及以上。</p>
        <p className="selectable rounded-xl border border-line bg-surface-2 px-4 py-3 whitespace-pre-wrap text-ink-2" data-testid="hardware-message">
          {verdict ? verdict.message : '正在读取系统硬件信息，无需安装 Python 环境或启动本地服务。'}
        </p>
        <p className="text-xs text-ink-3">通过检查前，不会启动本地服务、环境和模型的新安装下载；客户端自身更新不受影响。</p>
        <p className="text-xs text-ink-3">云端服务暂未开放，请使用符合配置的电脑运行本地功能。</p>
      </div>
    </Dialog>
  );
}
