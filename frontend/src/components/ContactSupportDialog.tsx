import { Headphones, MessageCircle } from 'lucide-react';
import { Button, Dialog } from './ui';

// The maker's contact codes.
const CHANNELS = [
  { name: '微信客服', code: 'tarvio-support' },
  { name: '用户交流群', code: '871 204 336' },
  { name: '客服邮箱', code: 'support@tarvio.ai' },
];

export default function ContactSupportDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="联系客服"
      icon={<Headphones className="h-5 w-5 text-accent" />}
      width="max-w-sm"
      testId="contact-support-dialog"
      footer={<Button onClick={onClose}>关闭</Button>}
    >
      <ul className="space-y-2">
        {CHANNELS.map((c) => (
          <li key={c.name} className="flex items-center gap-3 rounded-xl border border-line bg-surface-2 px-4 py-3">
            <MessageCircle className="h-4 w-4 text-accent" />
            <span className="text-sm text-ink-2">{c.name}</span>
            <span className="selectable ml-auto font-mono text-sm text-ink">{c.code}</span>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}
