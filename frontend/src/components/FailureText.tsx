// A failure's sentence with its tool text, when it has one, behind "详情".
import { splitFailureDetail } from '../lib/failureDetail';
import { cx } from './ui';

export default function FailureText({
  text,
  className,
  testId,
}: {
  text: string | null | undefined;
  className?: string;
  testId?: string;
}) {
  const { sentence, detail } = splitFailureDetail(text);
  if (!sentence && !detail) return null;
  return (
    <div className={cx('min-w-0 space-y-0.5', className)} data-testid={testId}>
      <p className="break-words">{sentence || detail}</p>
      {sentence && detail && (
        <details className="text-[11px] text-ink-3" data-testid="failure-details">
          <summary className="cursor-pointer select-none hover:text-ink-2">详情</summary>
          <pre className="selectable mt-1 whitespace-pre-wrap break-all font-mono">{detail}</pre>
        </details>
      )}
    </div>
  );
}
