// The controls on the right of the main screens' headers.
import { useState } from 'react';
import { Cpu, Headphones, Settings } from 'lucide-react';
import AccountButton from '../screens/account/AccountButton';
import ContactSupportDialog from './ContactSupportDialog';
import HardwareInfoDialog from './HardwareInfoDialog';
import ThemeToggle from './ThemeToggle';
import { IconButton } from './ui';

export default function HeaderActions({ onOpenSettings, withSupport = false }: { onOpenSettings: () => void; withSupport?: boolean }) {
  const [hardwareOpen, setHardwareOpen] = useState(false);
  const [supportOpen, setSupportOpen] = useState(false);
  return (
    <div className="flex items-center gap-1">
      <AccountButton />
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
