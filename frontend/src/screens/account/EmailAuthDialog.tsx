// Sign-in and registration with e-mail and password.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Mail } from 'lucide-react';
import { Login, Register } from '../../bridge';
import { errorText } from '../../bridge/runtime';
import { Button, Dialog, Field, Spinner, TextInput } from '../../components/ui';
import { useAccountStore } from '../../stores/accountStore';

type Mode = 'login' | 'register';

export default function EmailAuthDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [mode, setMode] = useState<Mode>('login');
  const [name, setName] = useState('');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const firstField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!open) {
      setPassword('');
      setError('');
      setBusy(false);
    }
  }, [open]);

  const switchMode = (next: Mode) => {
    setMode(next);
    setError('');
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setError('');
    setBusy(true);
    try {
      const reply = mode === 'login' ? await Login(email, password) : await Register(email, password, name);
      useAccountStore.getState().setAuth(reply.user, reply.tokens.accessToken, reply.tokens.refreshToken, reply.tokens.expiresIn);
      onClose();
    } catch (err) {
      setError(errorText(err) || '操作失败，请重试');
    } finally {
      setBusy(false);
    }
  };

  const title = mode === 'login' ? '登录' : '注册';

  return (
    <Dialog
      open={open}
      onClose={onClose}
      closeDisabled={busy}
      title={title}
      icon={<Mail className="h-5 w-5 text-accent" />}
      width="max-w-sm"
      initialFocus={firstField}
      testId="email-auth-dialog"
    >
      <form className="space-y-4" onSubmit={(e) => void submit(e)}>
        {mode === 'register' && (
          <Field label="昵称" htmlFor="auth-name">
            <TextInput
              id="auth-name"
              ref={firstField}
              value={name}
              onChange={(e) => setName(e.target.value)}
              placeholder="请输入昵称"
              autoComplete="nickname"
            />
          </Field>
        )}
        <Field label="邮箱" htmlFor="auth-email">
          <TextInput
            id="auth-email"
            ref={mode === 'login' ? firstField : undefined}
            type="email"
            required
            value={email}
            onChange={(e) => setEmail(e.target.value)}
            placeholder="请输入邮箱"
            autoComplete="email"
          />
        </Field>
        <Field label="密码" htmlFor="auth-password">
          <TextInput
            id="auth-password"
            type="password"
            required
            minLength={6}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            placeholder="请输入密码（至少6位）"
            autoComplete={mode === 'login' ? 'current-password' : 'new-password'}
          />
        </Field>
        {error && (
          <p role="alert" className="rounded-lg border border-red-500/30 bg-red-500/10 px-3 py-2 text-xs text-red-600 dark:text-red-300">
            {error}
          </p>
        )}
        <Button type="submit" variant="primary" className="w-full" disabled={busy}>
          {busy ? (
            <>
              <Spinner /> 处理中...
            </>
          ) : (
            title
          )}
        </Button>
        <p className="text-center text-xs text-ink-3">
          {mode === 'login' ? '还没有账号？' : '已有账号？'}
          <button
            type="button"
            className="ml-1 text-accent hover:underline"
            onClick={() => switchMode(mode === 'login' ? 'register' : 'login')}
          >
            {mode === 'login' ? '立即注册' : '立即登录'}
          </button>
        </p>
      </form>
    </Dialog>
  );
}
