// The account button of the view headers. Signed in: the user's avatar and name, with a menu to
// sign out. Signed out: "登录", which opens the e-mail dialog. Without a backend the application
// runs as the local user, and the header only says so, as plain text.
import { useState } from 'react';
import { ChevronDown, LogOut, UserRound } from 'lucide-react';
import { Button, Menu, MenuItem, MenuLabel, MenuSeparator } from '../../components/ui';
import { useAccountStore } from '../../stores/accountStore';
import EmailAuthDialog from './EmailAuthDialog';

function Avatar({ src, name }: { src?: string; name: string }) {
  const [broken, setBroken] = useState(false);
  if (src && !broken) {
    return (
      <img src={src} alt="" onError={() => setBroken(true)} className="h-7 w-7 shrink-0 rounded-full object-cover" />
    );
  }
  const letter = name.trim().charAt(0).toUpperCase() || 'U';
  return (
    <span
      aria-hidden="true"
      className="flex h-7 w-7 shrink-0 items-center justify-center rounded-full bg-accent text-xs font-semibold text-white"
    >
      {letter}
    </span>
  );
}

const chip =
  'mr-1 flex h-9 items-center gap-2 rounded-full border border-line bg-surface-2 pr-3 pl-1 text-xs text-ink-2';

export default function AccountButton() {
  const backendConfigured = useAccountStore((s) => s.backendConfigured);
  const isAuthenticated = useAccountStore((s) => s.isAuthenticated);
  const user = useAccountStore((s) => s.user);
  const [emailOpen, setEmailOpen] = useState(false);

  if (backendConfigured === false) {
    return (
      // Plain text, not a chip: there is nothing to open for the local user.
      <p
        className="mr-2 flex h-9 cursor-default items-center gap-1.5 text-xs text-ink-3 select-none"
        title="未配置后端服务，以本地用户身份运行；所有本地功能均可使用"
        data-testid="account-local"
      >
        <UserRound className="h-4 w-4" aria-hidden="true" />
        <span>本地用户</span>
      </p>
    );
  }

  if (!isAuthenticated || !user) {
    return (
      <>
        <Button variant="primary" size="sm" className="mr-1" onClick={() => setEmailOpen(true)}>
          登录
        </Button>
        <EmailAuthDialog open={emailOpen} onClose={() => setEmailOpen(false)} />
      </>
    );
  }

  const name = user.name || '用户';
  return (
    <Menu
      label="账户菜单"
      testId="account-menu"
      onOpenChange={(open) => {
        if (open) void useAccountStore.getState().refreshUserData();
      }}
      trigger={
        <button
          type="button"
          aria-label={`账户：${name}`}
          data-testid="account-button"
          className={`${chip} transition-colors hover:bg-surface-3 hover:text-ink focus-visible:ring-2 focus-visible:ring-accent/60 focus-visible:outline-none`}
        >
          <Avatar src={user.avatar} name={user.name} />
          <span className="max-w-[100px] truncate" data-testid="account-name">
            {name}
          </span>
          <ChevronDown className="h-3.5 w-3.5 shrink-0 text-ink-3" />
        </button>
      }
    >
      <MenuLabel>
        <div className="flex items-center gap-2.5">
          <Avatar src={user.avatar} name={user.name} />
          <p className="min-w-0 truncate font-medium text-ink">{name}</p>
        </div>
      </MenuLabel>
      <MenuSeparator />
      <MenuItem danger onSelect={() => void useAccountStore.getState().logout()}>
        <LogOut className="h-4 w-4" /> 退出登录
      </MenuItem>
    </Menu>
  );
}
