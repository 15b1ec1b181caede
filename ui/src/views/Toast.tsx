import { CircleExclamationPoint, TriangleExclamationPoint, X } from 'lucide-preact';
import type { Toast as ToastRecord } from '../state/toasts';

export function Toast({ toast, onClose }: { toast: ToastRecord; onClose(): void }) {
  const Icon = toast.variant === 'error' ? CircleExclamationPoint : TriangleExclamationPoint;
  return (
    <div class={`toast toast-${toast.variant}`} data-toast={toast.kind}>
      <Icon class="icon" />
      <p class="toast-message">{toast.message}</p>
      <button type="button" class="toast-close" onClick={onClose}>
        <X class="icon" />
      </button>
    </div>
  );
}
