import { Moon, Sun } from 'lucide-react';
import { useConfigStore } from '../stores/configStore';
import { IconButton } from './ui';

export default function ThemeToggle() {
  const theme = useConfigStore((s) => s.theme);
  const toggle = useConfigStore((s) => s.toggleTheme);
  const label = theme === 'dark' ? '切换到浅色模式' : '切换到深色模式';
  return (
    <IconButton label={label} onClick={() => void toggle()} data-testid="theme-toggle">
      {theme === 'dark' ? <Sun className="h-[18px] w-[18px]" /> : <Moon className="h-[18px] w-[18px]" />}
    </IconButton>
  );
}
