// The controls on the right of the main screens' headers.
import { useState } from 'react';
import { Cpu, Headphones, Settings, UserRound } from 'lucide-react';
import { useAccountStore } from '../stores/accountStore';
import ContactSupportDialog from './ContactSupportDialog';
import HardwareInfoDialog from './HardwareInfoDialog';
import ThemeToggle from './ThemeToggle';
import { IconButton } from './ui';

// Stand-in for the account menu of the account subsystem.
function AccountMenu() {
  const user = useAccountStore((s) => s.user);
  return (
    <div className="mr-1 flex h-9 items-center gap-2 rounded-full border border-line bg-surface-2 pr-3 pl-1">
      <span className="flex h-7 w-7 items-center justify-center rounded-full bg-accent-soft text-accent">
        <UserRound className="h-4 w-4" />
      </span>
      <span className="text-xs text-ink-2">{user?.nickname || '本地用户'}</span>
    </div>
  );
}

export default function HeaderActions({ onOpenSettings, withSupport = false }: { onOpenSettings: () => void; withSupport?: boolean }) {
  const [hardwareOpen, setHardwareOpen] = useState(false);
  const [supportOpen, setSupportOpen] = useState(false);
  return (
    <div className="flex items-center gap-1">
      <AccountMenu />
      {withSupport && (
        <IconButton label="联系客服" onClick={() => setSupportOpen(true)}>
          <Headphones className="h-[18px] w-[18px]" />
        </IconButton>
      )}
      <ThemeToggle />
      <IconButton label="系统硬件信息" onClick={() => setHardwareOpen(true)}>
        <Cpu className="h-[18px] w-[18px]" />
      </IconButton>
      <IconButton label="全局设置" onClick={onOpenSettings} data-testid="open-settings">
        <Settings className="h-[18px] w-[18px]" />
      </IconButton>
      <HardwareInfoDialog open={hardwareOpen} onClose={() => setHardwareOpen(false)} />
      <ContactSupportDialog open={supportOpen} onClose={() => setSupportOpen(false)} />
    </div>
  );
}
