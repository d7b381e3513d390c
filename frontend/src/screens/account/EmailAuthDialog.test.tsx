import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { domRoot } from '../../test/domRoot';

const bridge = vi.hoisted(() => ({
  Login: vi.fn(),
  Register: vi.fn(),
  ProtectSessionSecret: vi.fn(async (_f: string, v: string) => `v1:${v.length}`),
  UnprotectSessionSecret: vi.fn(),
  subscribe: vi.fn(() => () => {}),
}));
vi.mock('../../bridge', () => bridge);

import { TooltipProvider } from '../../components/ui';
import { useAccountStore } from '../../stores/accountStore';
import EmailAuthDialog from './EmailAuthDialog';

const reply = {
  user: { id: 'u-1', name: '测试用户', role: 'user', email: 'user@example.com' },
  tokens: { accessToken: 'at-1', refreshToken: 'rt-1', expiresIn: 7200 },
};

const dom = domRoot();
const onClose = vi.fn();

function render() {
  act(() =>
    dom.root.render(
      <TooltipProvider>
        <EmailAuthDialog open onClose={onClose} />
      </TooltipProvider>,
    ),
  );
}

const field = (placeholder: string) => document.querySelector<HTMLInputElement>(`input[placeholder="${placeholder}"]`);

function type(placeholder: string, value: string) {
  const input = field(placeholder)!;
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

const button = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)!;

async function submit() {
  await act(async () => {
    document.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
  });
}

beforeEach(() => {
  vi.clearAllMocks();
  useAccountStore.setState({
    isAuthenticated: false,
    user: null,
    accessToken: '',
    refreshToken: '',
    tokenExpiresAt: null,
  });
  dom.mount();
});

afterEach(() => {
  dom.unmount();
});

describe('e-mail dialog', () => {
  it('signs in with e-mail and password and closes', async () => {
    bridge.Login.mockResolvedValue(reply);
    render();
    expect(field('请输入昵称')).toBeNull();
    type('请输入邮箱', 'user@example.com');
    type('请输入密码（至少6位）', 'secret123');
    await submit();
    expect(bridge.Login).toHaveBeenCalledWith('user@example.com', 'secret123');
    expect(useAccountStore.getState()).toMatchObject({ isAuthenticated: true, user: reply.user, accessToken: 'at-1' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('shows the failure and stays open; switching to registration clears it and sends the nickname', async () => {
    bridge.Login.mockRejectedValue('[INVALID_CREDENTIALS] 邮箱或密码错误');
    render();
    type('请输入邮箱', 'user@example.com');
    type('请输入密码（至少6位）', 'wrong-pass');
    await submit();
    expect(document.querySelector('[role="alert"]')?.textContent).toBe('[INVALID_CREDENTIALS] 邮箱或密码错误');
    expect(onClose).not.toHaveBeenCalled();
    expect(useAccountStore.getState().isAuthenticated).toBe(false);

    act(() => button('立即注册').click());
    expect(document.querySelector('[role="alert"]')).toBeNull();
    expect(button('立即登录')).toBeTruthy();
    bridge.Register.mockResolvedValue(reply);
    type('请输入昵称', '新用户');
    type('请输入密码（至少6位）', 'secret123');
    await submit();
    expect(bridge.Register).toHaveBeenCalledWith('user@example.com', 'secret123', '新用户');
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('an empty failure shows the general text', async () => {
    bridge.Login.mockRejectedValue('');
    render();
    type('请输入邮箱', 'user@example.com');
    type('请输入密码（至少6位）', 'secret123');
    await submit();
    expect(document.querySelector('[role="alert"]')?.textContent).toBe('操作失败，请重试');
  });
});
