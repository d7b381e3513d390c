// The legal notice on lawful use of the application.
import { Scale } from 'lucide-react';
import { Button, Dialog } from '../../components/ui';

const SECTIONS: { title: string; text: string }[] = [
  {
    title: '合法使用与素材授权',
    text: '您应确保导入、翻译、配音或生成的视频、音频、图片、文字和人物形象均为您本人所有，或已取得权利人的明确授权；涉及他人肖像与声音时，应事先取得本人同意。',
  },
  {
    title: '禁止违法或侵权用途',
    text: '不得利用本软件制作、传播违法信息，不得侵犯他人的著作权、肖像权、名誉权、隐私等合法权益，不得冒充他人或进行欺诈、虚假宣传。',
  },
  {
    title: '发布前核验与AI标识',
    text: 'AI 生成或处理的内容可能存在错误。发布前请核验翻译、配音与画面内容，并按照适用的法律法规和平台规则，对 AI 生成或合成的内容进行显著标识。',
  },
  {
    title: '责任边界与免责声明',
    text: '本软件仅提供技术工具。因用户素材、使用方式或发布行为产生的法律责任由用户自行承担；在法律允许的范围内，开发者不对由此造成的损失承担责任。',
  },
];

export default function LegalNoticeDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <Dialog
      open={open}
      onClose={onClose}
      layer="z-[75]"
      title="TarvioAI · 合法使用与免责声明"
      icon={<Scale className="h-5 w-5 text-accent" />}
      width="max-w-xl"
      testId="legal-dialog"
      footer={
        <Button variant="primary" onClick={onClose}>
          关闭
        </Button>
      }
    >
      <div className="space-y-4 text-sm leading-relaxed">
        <p className="text-xs text-ink-3">
          声明版本：<span className="font-mono">2026-09-20</span>
        </p>
        <p className="rounded-lg border border-amber-500/30 bg-amber-500/10 px-3 py-2 font-medium text-amber-700 dark:text-amber-300">
          请仅处理合法、已获授权的内容。禁止将本软件用于违法或侵权活动。
        </p>
        {SECTIONS.map((s) => (
          <section key={s.title}>
            <h3 className="mb-1 text-[13px] font-semibold text-ink">{s.title}</h3>
            <p className="text-xs text-ink-2">{s.text}</p>
          </section>
        ))}
      </div>
    </Dialog>
  );
}
