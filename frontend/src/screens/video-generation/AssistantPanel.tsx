// A chat-like panel through which the user asks the LLM for a change: requests and replies live in
// memory only.
import { useState } from 'react';
import { Send, Sparkles } from 'lucide-react';
import { Button, Spinner, cx } from '../../components/ui';
import { errorText } from '../../bridge/runtime';

interface Message {
  role: 'user' | 'assistant';
  text: string;
}

const DEFAULT_SUCCESS = '已收到，正在结合当前内容重新生成。完成后你仍可以继续对话调整。';

export default function AssistantPanel({
  title,
  description,
  suggestions,
  successText,
  disabled,
  onSubmit,
  testId,
}: {
  title: string;
  description: string;
  suggestions: string[];
  successText?: string;
  disabled: boolean;
  onSubmit: (instruction: string) => Promise<unknown>;
  testId?: string;
}) {
  const [messages, setMessages] = useState<Message[]>([]);
  const [input, setInput] = useState('');
  const [sending, setSending] = useState(false);

  const send = async () => {
    const text = input.trim();
    if (!text || sending || disabled) return;
    setMessages((m) => [...m, { role: 'user', text }]);
    setInput('');
    setSending(true);
    try {
      await onSubmit(text);
      setMessages((m) => [...m, { role: 'assistant', text: successText || DEFAULT_SUCCESS }]);
    } catch (e) {
      setMessages((m) => [...m, { role: 'assistant', text: errorText(e) }]);
    } finally {
      setSending(false);
    }
  };

  return (
    <section className="rounded-xl border border-line bg-surface-2 p-4" data-testid={testId}>
      <div className="flex items-center gap-2">
        <Sparkles className="h-4 w-4 text-accent" aria-hidden="true" />
        <h4 className="text-sm font-semibold text-ink">{title}</h4>
      </div>
      <p className="mt-1 text-xs text-ink-3">{description}</p>
      {messages.length > 0 && (
        <div className="mt-3 max-h-56 space-y-2 overflow-y-auto">
          {messages.map((m, i) => (
            <div key={i} className={cx('flex', m.role === 'user' ? 'justify-end' : 'justify-start')}>
              <div
                className={cx(
                  'max-w-[80%] rounded-2xl px-3 py-2 text-xs leading-relaxed whitespace-pre-wrap',
                  m.role === 'user' ? 'bg-accent text-white' : 'bg-surface-3 text-ink',
                )}
              >
                {m.text}
              </div>
            </div>
          ))}
        </div>
      )}
      <div className="mt-3 flex flex-wrap gap-1.5">
        {suggestions.map((s) => (
          <button
            key={s}
            type="button"
            disabled={disabled}
            onClick={() => setInput(s)}
            className="rounded-full border border-line-strong px-2.5 py-1 text-[11px] text-ink-2 hover:bg-surface-3 disabled:opacity-50"
          >
            {s}
          </button>
        ))}
      </div>
      <div className="mt-3 flex items-end gap-2">
        <textarea
          rows={2}
          value={input}
          disabled={disabled}
          placeholder="直接告诉 AI 你希望怎样调整..."
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void send();
            }
          }}
          className="min-w-0 flex-1 resize-none rounded-lg border border-line-strong bg-surface px-3 py-2 text-sm text-ink placeholder:text-ink-3 focus:border-accent focus:outline-none disabled:opacity-60"
        />
        <Button variant="primary" disabled={disabled || sending || !input.trim()} onClick={() => void send()}>
          {sending ? <Spinner className="h-3.5 w-3.5" /> : <Send className="h-3.5 w-3.5" aria-hidden="true" />}
          发送
        </Button>
      </div>
    </section>
  );
}
